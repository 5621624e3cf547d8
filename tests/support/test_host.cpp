// Hosts a P2PServer on a folder in a process of its own, for tests and
// benchmarks that need the server and the client apart:
//
//   zok_test_host FOLDER [--password TEXT] [--fallback] [--no-ipban] [--verbose]
//                 [--log FILE]
//
// The server starts through the stand-in tunnel agent. Once it serves, one line
// "PORTS DIRECT PUBLIC" goes to standard output: the server's own port and the
// agent's forwarded public port, both on 127.0.0.1. It serves until its
// standard input ends or it gets SIGTERM or SIGINT, then stops the server and
// exits 0. A start-up that does not end serving prints "FAILED ..." and exits 1.
// With --verbose the server log and diagnostics go to standard error; with
// --log the server log is appended to FILE as well, one line each.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/console.h"
#include "base/failure.h"
#include "net/socket.h"
#include "server/p2p_server.h"
#include "support/fake_ngrok_path.h"
#include "support/loopback.h"
#include "support/stop_signals.h"

namespace {

using namespace std::chrono_literals;

struct Options {
    std::filesystem::path folder;
    std::string password;
    bool use_password = false;
    zok::PayloadMode mode = zok::default_payload_mode();
    bool use_ipban = true;
    bool verbose = false;
    std::filesystem::path log_file;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "zok_test_host: " << message << "\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--password") {
            if (++i == argc) usage_error("--password needs a value");
            options.password = argv[i];
            options.use_password = true;
        } else if (argument == "--fallback") {
            options.mode = zok::PayloadMode::fallback;
        } else if (argument == "--no-ipban") {
            options.use_ipban = false;
        } else if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--log") {
            if (++i == argc) usage_error("--log needs a file");
            options.log_file = argv[i];
        } else if (argument.starts_with("--") || !options.folder.empty()) {
            usage_error("unexpected argument " + std::string(argument));
        } else {
            options.folder = argument;
        }
    }
    if (options.folder.empty()) usage_error("no folder given");
    return options;
}

// Waits until standard input ends or a stop signal arrives.
void wait_for_the_end(int signals) {
    pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
        if (::poll(entries, 2, -1) < 0) continue;
        if (entries[1].revents != 0) return;
        if (entries[0].revents != 0) {
            char ignored[256];
            if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Taken by the signal descriptor; blocked before any thread starts, so
    // every thread inherits the mask.
    const sigset_t stop_signals = zok::test::block_stop_signals();
    const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

    const bool verbose = options.verbose;
    const auto to_standard_error = [verbose](const std::string& line) {
        if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
    };
    // Standard output carries only the PORTS line.
    zok::set_print_sink(to_standard_error);
    std::FILE* log_file = nullptr;
    if (!options.log_file.empty()) {
        log_file = std::fopen(options.log_file.c_str(), "ae");
        if (log_file == nullptr) usage_error("cannot open " + options.log_file.string());
    }
    // Called from every thread of the server; the lines must not interleave.
    const auto log_mutex = std::make_shared<std::mutex>();
    const auto log_line = [to_standard_error, log_file, log_mutex](const std::string& line) {
        to_standard_error(line);
        if (log_file == nullptr) return;
        std::lock_guard lock(*log_mutex);
        std::fprintf(log_file, "%s\n", line.c_str());
        std::fflush(log_file);
    };

    const std::uint16_t api_port = zok::test::free_port();
    zok::TunnelAgentSettings agent;
    agent.command = zok::test::fake_ngrok_command(api_port);
    agent.api_port = api_port;
    const auto server = std::make_shared<zok::P2PServer>(
        options.folder, options.password, zok::test::free_tcp_and_udp_port(), options.use_password,
        options.use_ipban, log_line, agent, options.mode);

    std::promise<zok::StartupOutcome> outcome;
    std::thread serving([server, &outcome] {
        server->start([&outcome](zok::StartupOutcome reported) { outcome.set_value(reported); });
    });
    auto reported = outcome.get_future();
    const bool serves = reported.wait_for(60s) == std::future_status::ready &&
                        reported.get() == zok::StartupOutcome::serving;
    if (serves) {
        std::printf("PORTS %u %s\n", static_cast<unsigned>(server->port),
                    server->ngrok_port().c_str());
        std::fflush(stdout);
        wait_for_the_end(signals);
    } else {
        std::printf("FAILED the server did not start serving\n");
        std::fflush(stdout);
    }
    server->stop();
    serving.join();
    std::fflush(stderr);
    // Connection handlers may still be finishing on their own threads; they
    // are not waited for, nor raced by static destructors.
    std::_Exit(serves ? 0 : 1);
}
