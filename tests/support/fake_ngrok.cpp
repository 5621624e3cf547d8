// A stand-in for the tunnel agent, run by tests as a real child process:
//
//   fake_ngrok [--api HOST:PORT] [--public-port N] [--late N] [--drop N]
//              [--mode MODE] [--record FILE] [--body-size N] [--child FILE]
//              tcp PORT
//   fake_ngrok idle SECONDS
//
// It answers GET /api/tunnels on --api (default 127.0.0.1:4040) with
//   {"tunnels": [{"name": "command_line", "public_url": "tcp://127.0.0.1:PUBLIC",
//                 "proto": "tcp", "config": {"addr": "localhost:PORT"}}]}
// and forwards every TCP connection to 127.0.0.1:PUBLIC (--public-port, 0 for
// any free port) to 127.0.0.1:PORT, both ways, until both sides have closed.
//
// --late N    the API port opens only N - 0.5 seconds after the start, so a
//             client that polls at once and then once a second has its first
//             N connections refused. With 0 (the default) it opens at once,
//             which still races a client that polls the moment it started us.
// --drop N    the first N API connections that are accepted end without an
//             answer: odd ones are reset, even ones closed after the request.
// --mode      tunnel (default), empty ("tunnels": []), scheme (an "http://"
//             public URL), null (the body null), notjson (an HTML body),
//             hang (accepts, never answers), neverup (never opens the API),
//             full (the API's accept queue is kept full, so connection
//             attempts are dropped and run into the client's time-out).
// --record    appends one line per accepted API connection: "answered",
//             "dropped" or "hung".
// --body-size the answer of the tunnel and scheme modes is padded with
//             spaces to N bytes.
// --child     starts a child of its own, "fake_ngrok idle 60", and writes its
//             pid into FILE (whole, by renaming).
//
// It ends on SIGTERM or SIGINT, and on its own when its parent process ends.
// In the idle form it only sleeps for SECONDS and then ends, whatever
// becomes of its parent: only a signal to its process group ends it sooner.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/stop_signals.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Options {
    std::string api_host = "127.0.0.1";
    std::uint16_t api_port = 4040;
    std::uint16_t public_port = 0;
    int late = 0;
    int drop = 0;
    std::string mode = "tunnel";
    std::string record;
    std::size_t body_size = 0;
    std::string child;
    std::uint16_t port = 0;
};

// Also called on helper threads, so it must not run exit handlers.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fake_ngrok: %s\n", message.c_str());
    std::fflush(stderr);
    _exit(2);
}

long parse_number(const std::string& text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        fail("bad number '" + text + "'");
    }
    return value;
}

std::uint16_t parse_port(const std::string& text) {
    return static_cast<std::uint16_t>(parse_number(text, 0, 65535));
}

Options parse_options(int argc, char** argv) {
    Options options;
    int index = 1;
    auto value = [&](const char* name) -> std::string {
        if (index + 1 >= argc) fail(std::string("missing value for ") + name);
        index += 2;
        return argv[index - 1];
    };
    while (index < argc && std::string_view(argv[index]).starts_with("--")) {
        const std::string_view name = argv[index];
        if (name == "--api") {
            const std::string address = value("--api");
            const auto colon = address.rfind(':');
            if (colon == std::string::npos) fail("--api needs HOST:PORT");
            options.api_host = address.substr(0, colon);
            options.api_port = parse_port(address.substr(colon + 1));
        } else if (name == "--public-port") {
            options.public_port = parse_port(value("--public-port"));
        } else if (name == "--late") {
            options.late = static_cast<int>(parse_number(value("--late"), 0, 100));
        } else if (name == "--drop") {
            options.drop = static_cast<int>(parse_number(value("--drop"), 0, 1000));
        } else if (name == "--mode") {
            options.mode = value("--mode");
        } else if (name == "--record") {
            options.record = value("--record");
        } else if (name == "--body-size") {
            options.body_size =
                static_cast<std::size_t>(parse_number(value("--body-size"), 0, 64L << 20));
        } else if (name == "--child") {
            options.child = value("--child");
        } else {
            fail("unknown option " + std::string(name));
        }
    }
    if (argc - index != 2 || std::string_view(argv[index]) != "tcp") fail("expected: tcp PORT");
    options.port = parse_port(argv[index + 1]);
    for (const char* mode :
         {"tunnel", "empty", "scheme", "null", "notjson", "hang", "neverup", "full"}) {
        if (options.mode == mode) return options;
    }
    fail("unknown mode " + options.mode);
}

sockaddr_in ipv4_address(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        fail("cannot resolve " + host);
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

int open_listener(const std::string& host, std::uint16_t port, int backlog = 16) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = ipv4_address(host, port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0) {
        fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return listener;
}

std::uint16_t local_port(int descriptor) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int accept_one(int listener) {
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) return connection;
        if (errno != EINTR && errno != ECONNABORTED) fail("accept failed");
    }
}

bool send_all(int descriptor, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = send(descriptor, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads up to the end of the request head; returns its first line.
std::string read_request_line(int connection) {
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos && received.size() < 65536) {
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received.substr(0, received.find("\r\n"));
}

void wait_until_peer_closes(int connection) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count > 0 || (count < 0 && errno == EINTR)) continue;
        return;
    }
}

class Agent {
  public:
    explicit Agent(Options options) : options_(std::move(options)) {}

    void run_forwarding(int listener) {
        for (;;) {
            const int client = accept_one(listener);
            std::thread([this, client] { forward(client); }).detach();
        }
    }

    void run_api(std::uint16_t public_port) {
        if (options_.late > 0) std::this_thread::sleep_for(options_.late * 1s - 500ms);
        if (options_.mode == "full") {
            fill_api_queue();
            return;
        }
        const int listener = open_listener(options_.api_host, options_.api_port);
        for (;;) {
            const int connection = accept_one(listener);
            const int number = ++api_connections_;
            std::thread([this, connection, number, public_port] {
                serve_api(connection, number, public_port);
                close(connection);
            }).detach();
        }
    }

  private:
    // With a backlog of 0 the kernel queues one connection that nobody
    // accepts; it then drops every further SYN, so clients never connect.
    void fill_api_queue() {
        open_listener(options_.api_host, options_.api_port, 0);
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = ipv4_address(options_.api_host, options_.api_port);
        if (connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail("cannot fill the API queue");
        }
    }

    void serve_api(int connection, int number, std::uint16_t public_port) {
        if (number <= options_.drop) {
            if (number % 2 == 1) {
                const linger reset{1, 0};
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else {
                read_request_line(connection);
            }
            record("dropped");
            return;
        }
        if (options_.mode == "hang") {
            record("hung");
            wait_until_peer_closes(connection);
            return;
        }
        const std::string request_line = read_request_line(connection);
        const bool known = request_line.starts_with("GET /api/tunnels ");
        const std::string body = known ? tunnels_body(public_port) : "not found";
        const std::string response =
            std::string(known ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
            "Content-Type: " + (known ? "application/json" : "text/plain") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body;
        // Recorded before the answer leaves, so a client that has it can
        // already read the record.
        record("answered");
        send_all(connection, response);
        shutdown(connection, SHUT_WR);
        wait_until_peer_closes(connection);
    }

    std::string tunnels_body(std::uint16_t public_port) const {
        const std::string address = "127.0.0.1:" + std::to_string(public_port);
        const std::string& mode = options_.mode;
        if (mode == "empty") return R"({"tunnels": []})";
        if (mode == "null") return "null";
        if (mode == "notjson") return "<html><body>ngrok is starting</body></html>";
        const std::string url = (mode == "scheme" ? "http://" : "tcp://") + address;
        std::string body = R"({"tunnels": [{"name": "command_line", "public_url": ")" + url +
                           R"(", "proto": "tcp", "config": {"addr": "localhost:)" +
                           std::to_string(options_.port) + R"("}}]})";
        if (options_.body_size > body.size()) {
            body.insert(body.size() - 1, options_.body_size - body.size(), ' ');
        }
        return body;
    }

    void record(const char* what) {
        if (options_.record.empty()) return;
        std::lock_guard lock(record_mutex_);
        const int file =
            open(options_.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file < 0) return;
        send_line(file, std::string(what) + "\n");
        close(file);
    }

    static void send_line(int file, const std::string& line) {
        if (write(file, line.data(), line.size()) < 0) std::perror("fake_ngrok: record");
    }

    void forward(int client) {
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = ipv4_address("127.0.0.1", options_.port);
        if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(server);
            close(client);
            return;
        }
        std::thread back([client, server] { pump(server, client); });
        pump(client, server);
        back.join();
        close(server);
        close(client);
    }

    // Copies one direction; an end of data is passed on as a half-close, so
    // the other direction goes on until its own end.
    static void pump(int from, int to) {
        char buffer[65536];
        for (;;) {
            const ssize_t count = recv(from, buffer, sizeof buffer, 0);
            if (count < 0 && errno == EINTR) continue;
            if (count == 0) {
                shutdown(to, SHUT_WR);
                return;
            }
            if (count < 0 ||
                !send_all(to, std::string_view(buffer, static_cast<std::size_t>(count)))) {
                shutdown(from, SHUT_RDWR);
                shutdown(to, SHUT_RDWR);
                return;
            }
        }
    }

    const Options options_;
    std::atomic<int> api_connections_{0};
    std::mutex record_mutex_;
};

// Started without a group of its own, so it shares the agent's.
void start_child(const std::string& pid_file) {
    char program[] = "/proc/self/exe";
    char idle[] = "idle";
    char seconds[] = "60";
    char* arguments[] = {program, idle, seconds, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) {
        fail("cannot start a child");
    }
    const std::string part = pid_file + ".part";
    const int file = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string text = std::to_string(child) + "\n";
    if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        close(file) != 0 || rename(part.c_str(), pid_file.c_str()) != 0) {
        fail("cannot write " + pid_file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "idle") {
        std::this_thread::sleep_for(std::chrono::seconds(parse_number(argv[2], 0, 3600)));
        return 0;
    }
    const Options options = parse_options(argc, argv);
    if (!options.child.empty()) start_child(options.child);

    // Only the main thread takes the ending signals, in sigwait below.
    const sigset_t ending = zok::test::block_stop_signals();

    // A test that crashes must not leave its agent behind. PR_SET_PDEATHSIG
    // would follow the thread that started us, not the process, so watch
    // for being handed to another parent instead.
    const pid_t parent = getppid();
    std::thread([parent] {
        while (getppid() == parent) std::this_thread::sleep_for(100ms);
        _exit(0);
    }).detach();

    static Agent agent(options);
    const int public_listener = open_listener("127.0.0.1", options.public_port);
    const std::uint16_t public_port = local_port(public_listener);
    std::thread([public_listener] { agent.run_forwarding(public_listener); }).detach();
    if (options.mode != "neverup") {
        std::thread([public_port] { agent.run_api(public_port); }).detach();
    }

    int received = 0;
    sigwait(&ending, &received);
    _exit(0);
}
