// frameshare: status, save, record and serve the frames a producer publishes.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <iostream>

#include "commands.h"
#include "output.h"
#include "standard_descriptors.h"
#include "status.h"

namespace {

// ADDR:PORT, [IPV6]:PORT, or a bare PORT on the loopback address.
template <typename Options>
bool parseListen(const std::string& text, Options* options) {
    std::string host = options->host;
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int number = std::stoi(port);
    if (number > 65535) {
        return false;
    }
    options->host = host;
    options->port = number;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of the output that goes away (| head) ends the output, not the process.
    signal(SIGPIPE, SIG_IGN);

    const std::string version = std::string("frameshare ") + FRAMESHARE_VERSION;
    CLI::App app{"Look at the camera frames a producer publishes in shared memory: check it, save or record\n"
                 "frames, and serve a live view over HTTP."};
    app.require_subcommand(1);
    app.set_version_flag("--version", version);
    app.footer(
        "Exit status: 0 success; 1 error (I/O, binding, an unreadable segment); 2 bad command line;\n"
        "3 no producer (or it went away); 4 a producer but no frame yet; 5 no new frame lately.\n"
        "Run 'frameshare SUBCOMMAND --help' for each subcommand.");

    bool json = false;
    CLI::App* status = app.add_subcommand("status", "Tell whether a producer publishes: the current frame, the rate "
                                                    "over one second, the consumer tables");
    status->add_flag("--json", json, "Print one JSON object instead of text");
    status->footer(
        "Exit status: 0 publishing; 3 no producer; 4 a producer but no frame yet;\n"
        "5 a frame but none new within the second (stalled, or killed leaving the segment); 1 unreadable segment.\n"
        "Example:\n  frameshare status --json | python3 -m json.tool");

    std::string savePath;
    CLI::App* save = app.add_subcommand("save", "Write the current frame to a JPEG file");
    save->add_option("FILE", savePath, "Output file, e.g. frame.jpg; - for standard output")->required();
    save->footer("Exit status: 0 saved; 1 cannot write; 3 no producer; 4 no frame yet.\n"
                 "Example:\n  frameshare save /tmp/now.jpg\n  frameshare save - | display -");

    frameshare::RecordOptions record;
    CLI::App* recordCommand = app.add_subcommand(
        "record", "Write each new frame to DIR as frame_000001.jpg, ... and list them in DIR/frames.csv");
    recordCommand->add_option("DIR", record.directory, "Directory for the frames (created if missing)")->required();
    CLI::Option_group* length = recordCommand->add_option_group("length", "How long to record (one of them)");
    length->add_option("--frames", record.frames, "Stop after N new frames")->check(CLI::PositiveNumber);
    length->add_option("--seconds", record.seconds, "Stop after S seconds")->check(CLI::PositiveNumber);
    length->require_option(0, 1);
    recordCommand->add_option("--stall", record.stallSeconds, "Give up after this many seconds without a new frame")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    recordCommand->footer(
        "frames.csv columns: number,steady_us,wall_us,size (wall_us derived from the steady timestamp).\n"
        "Without --frames or --seconds it records until Ctrl-C (or the disk fills).\n"
        "Ctrl-C stops it between two frames; everything written so far stays whole.\n"
        "Exit status: 0 done or interrupted; 1 cannot write; 3 no producer, or it went away; 5 stalled.\n"
        "Example:\n  frameshare record /tmp/run1 --seconds 10");

    frameshare::ServeOptions serve;
    std::string listen = "127.0.0.1:8080";
    CLI::App* serveCommand = app.add_subcommand(
        "serve", "Serve a live view over HTTP: / page, /stream.mjpg, /frame.jpg, /status.json");
    serveCommand->add_option("--listen", listen, "ADDR:PORT to listen on; 0.0.0.0:8080 for every interface, port 0 "
                                                 "for any free one")
        ->capture_default_str();
    serveCommand->add_option("--max-viewers", serve.maxViewers, "Streams served at once; the next gets 503")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    serveCommand->add_option("--write-timeout", serve.writeTimeoutSeconds,
                             "Seconds a viewer may leave a frame unread before it is dropped")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serveCommand->add_option("--auth-file", serve.authFile,
                             "File of user:password lines: every request needs one of them (HTTP Basic)")
        ->check(CLI::ExistingFile);
    serveCommand->add_option("--quality", serve.quality,
                             "Re-encode each new frame once for all viewers at this JPEG quality (default: the "
                             "producer's bytes as they are; " + std::to_string(frameshare::kDefaultQuality) +
                                 " with --width alone)")
        ->check(CLI::Range(1, 100));
    serveCommand->add_option("--width", serve.width, "Re-encode frames wider than this down to this width")
        ->check(CLI::Range(16, 16384));
    serveCommand->add_option("--fps", serve.maxFps, "Serve at most this many frames per second")
        ->check(CLI::Range(0.1, 1000.0));
    serveCommand->footer(
        "Open http://127.0.0.1:8080/ in a browser, or read the stream with any MJPEG client:\n"
        "  ffplay http://127.0.0.1:8080/stream.mjpg\n"
        "For a slow link: --quality 70 --width 1280 (about a fifth of the bytes of a 1080p camera's frames).\n"
        "SIGINT or SIGTERM stops it.\n"
        "Example:\n  frameshare serve --listen 0.0.0.0:8080 --auth-file /etc/frameshare/users");

#ifdef FRAMESHARE_WITH_RTSP
    frameshare::RtspOptions rtsp;
    std::string rtspListen = "127.0.0.1:8554";
    CLI::App* rtspCommand = app.add_subcommand(
        "rtsp", "Stream H.264 over RTSP to players on other machines (ffmpeg, VLC, GStreamer, OpenCV)");
    rtspCommand->add_option("--listen", rtspListen, "ADDR:PORT to listen on; 0.0.0.0:8554 for every interface, "
                                                    "port 0 for any free one")
        ->capture_default_str();
    rtspCommand->add_option("--path", rtsp.path, "Path of the stream in the URL")
        ->capture_default_str()
        ->check([](const std::string& path) {
            return path.size() > 1 && path[0] == '/' && path.find_first_of(" ?#") == std::string::npos
                       ? std::string()
                       : std::string("a path such as /camera");
        });
    rtspCommand->add_option("--bitrate", rtsp.bitrateKbit, "Constant bitrate in kbit/s")
        ->capture_default_str()
        ->check(CLI::Range(100, 100000));
    rtspCommand->add_option("--width", rtsp.width, "Scale to this width (height keeps the shape); default: "
                                                   "the producer's size")
        ->check(CLI::Range(64, 7680));
    rtspCommand->add_option("--fps", rtsp.fps, "At most this many frames a second; default: the producer's rate")
        ->check(CLI::Range(1.0, 240.0));
    rtspCommand->add_option("--encoder", rtsp.encoder, "H.264 encoder element: auto takes a hardware one when the "
                                                       "machine has one, else x264enc")
        ->capture_default_str();
    rtspCommand->add_option("--auth-file", rtsp.authFile, "Ask for a user and password (Basic): FILE holds "
                                                          "user:password lines")
        ->check(CLI::ExistingFile);
    rtspCommand->footer(
        "One encoding for all clients, running only while at least one watches. A key frame every second at most,\n"
        "parameter sets in the stream. Each frame carries its capture time (steady clock) in an SEI message.\n"
        "Without a producer a client is answered 503 and may try again; a producer restarting keeps the clients.\n"
        "SIGINT or SIGTERM stops it.\n"
        "Example:\n  frameshare rtsp --listen 0.0.0.0:8554 --auth-file /etc/frameshare/users --width 1280\n"
        "  ffplay -rtsp_transport tcp rtsp://user:password@robot:8554/camera");
#endif

    // Every subcommand answers --version too.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        command->set_version_flag("--version", version);
    }

    try {
        app.parse(argc, argv);
        if (serveCommand->parsed() && !parseListen(listen, &serve)) {
            throw CLI::ValidationError("--listen", "expected ADDR:PORT, [IPV6]:PORT or PORT, got '" + listen + "'");
        }
#ifdef FRAMESHARE_WITH_RTSP
        if (rtspCommand->parsed() && !parseListen(rtspListen, &rtsp)) {
            throw CLI::ValidationError("--listen", "expected ADDR:PORT, [IPV6]:PORT or PORT, got '" + rtspListen + "'");
        }
#endif
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        std::cout.flush();
        return code == 0 ? 0 : frameshare::kExitUsage;
    }
    std::cout.flush();

    // No thread exists yet.
    openClosedStandardDescriptors();
    try {
        if (status->parsed()) {
            return frameshare::runStatus(json);
        }
        if (save->parsed()) {
            return frameshare::runSave(savePath);
        }
        if (recordCommand->parsed()) {
            return frameshare::runRecord(record);
        }
#ifdef FRAMESHARE_WITH_RTSP
        if (rtspCommand->parsed()) {
            return frameshare::runRtsp(rtsp);
        }
#endif
        if (serveCommand->parsed()) {
            return frameshare::runServe(serve);
        }
        return frameshare::kExitUsage;
    } catch (const std::exception& error) {
        frameshare::writeError(std::string("Error: ") + error.what());
        return frameshare::kExitError;
    }
}
