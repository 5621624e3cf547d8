// The ZOK side of bench/compare.sh: requests against a running server, each
// with a fresh P2PClient as in the client tab, timed one by one.
//
//   zok_bench_client list PORT PASSWORD COUNT
//   zok_bench_client get PORT PASSWORD DEST NAME...
//
// PASSWORD is "-" for none. `list` makes COUNT listing requests; `get`
// streams each NAME into the folder DEST under its last part. Every request
// prints "REQUEST {seconds}" on standard output; a failure prints its kind
// and text on standard error and ends the program with 1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/failure.h"
#include "client/p2p_client.h"
#include "client/save_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
    int port = 0;
    std::string password;
};

zok::P2PClient client_for(const Server& server) {
    return zok::P2PClient("127.0.0.1", server.port, server.password, !server.password.empty());
}

template <typename Request>
void timed(const Request& request) {
    const auto start = Clock::now();
    request();
    std::printf("REQUEST %.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s list PORT PASSWORD COUNT\n"
                 "       %s get PORT PASSWORD DEST NAME...\n",
                 self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage(argv[0]);
    const std::string_view role = argv[1];
    const Server server{std::stoi(argv[2]), std::strcmp(argv[3], "-") == 0 ? "" : argv[3]};
    // Standard output carries the timings.
    zok::set_print_sink([](const std::string&) {});
    try {
        if (role == "list") {
            for (int i = std::stoi(argv[4]); i > 0; --i) {
                timed([&] { client_for(server).get_file_list(); });
            }
        } else if (role == "get") {
            const zok::SaveFolder folder{std::filesystem::path(argv[4])};
            for (int i = 5; i < argc; ++i) {
                const std::string name = argv[i];
                const std::string file = std::filesystem::path(name).filename().string();
                timed([&] {
                    client_for(server).download_file_to(
                        name, folder.destination({.folders = {}, .file = file}));
                });
            }
        } else {
            return usage(argv[0]);
        }
    } catch (const zok::Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", failure.kind().c_str(), failure.text().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
