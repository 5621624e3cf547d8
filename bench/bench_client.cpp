// The ZOK side of bench/compare.sh: requests against a running server, each
// with a fresh P2PClient as in the client tab, timed one by one.
//
//   zok_bench_client list PORT PASSWORD COUNT
//   zok_bench_client get PORT PASSWORD DEST NAME...
//   zok_bench_client batch HOST PORT PASSWORD DEST
//   zok_bench_client derive COUNT
//
// PASSWORD is "-" for none. `list` makes COUNT listing requests; `get`
// streams each NAME into the folder DEST under its last part. Every request
// prints "REQUEST {seconds}" on standard output. `batch` fetches the listing
// and every file in it into DEST, folders and all, as "全てダウンロード"
// does, and prints "BATCH {seconds}" for the whole. `derive` times COUNT key
// derivations of ours and of OpenSSL's PKCS5_PBKDF2_HMAC, and prints
// "DERIVE {ours ms} {OpenSSL ms}", the medians. A failure prints its kind and
// text on standard error and ends the program with 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/console.h"
#include "base/failure.h"
#include "client/client_settings.h"
#include "client/download_batch.h"
#include "client/listing.h"
#include "client/p2p_client.h"
#include "client/save_folder.h"
#include "protocol/crypto.h"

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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole listing into `folder`, as the window's batch fetches it.
void fetch_everything(zok::ClientSettings settings, const std::filesystem::path& folder) {
    zok::Cancellation never;
    const zok::Listing listing = zok::read_listing(settings.client(never).get_file_list());
    std::mutex mutex;
    std::optional<zok::DownloadBatch::Outcome> outcome;
    const auto batch = zok::DownloadBatch::start(
        std::move(settings), listing.entries, folder, zok::NameLayout::tree,
        zok::GuardedFiles::save,
        {.attempt = {}, .progress = {}, .finished = [&](const zok::DownloadBatch::Outcome& done) {
             std::lock_guard lock(mutex);
             outcome = done;
         }});
    // The job ends however its batch ends, a failure that prevents its
    // outcome included.
    batch->wait_ended(std::chrono::hours(24));
    std::lock_guard lock(mutex);
    if (!outcome) throw zok::Failure(zok::EXCEPTION, "the batch ended without an outcome");
    if (outcome->failures > 0) {
        throw zok::Failure(zok::EXCEPTION, std::to_string(outcome->failures) + " files failed, " +
                                               outcome->failed.front().name + ": " +
                                               outcome->failed.front().reason);
    }
}

double median_ms(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2] * 1000;
}

void time_derivations(int count) {
    const zok::Salt salt = zok::fresh<zok::Salt>();
    const std::string password(64, 'p');
    std::vector<double> ours;
    std::vector<double> openssl;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        const zok::Key key = zok::Crypto::derive_key(password, salt);
        ours.push_back(seconds_since(start));
        zok::Key expected{};
        start = Clock::now();
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), zok::PBKDF2_ITERATIONS, EVP_sha1(),
                          static_cast<int>(expected.size()), expected.data());
        openssl.push_back(seconds_since(start));
        if (key != expected) throw zok::Failure(zok::EXCEPTION, "the derivations differ");
    }
    std::printf("DERIVE %.2f %.2f\n", median_ms(ours), median_ms(openssl));
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s list PORT PASSWORD COUNT\n"
                 "       %s get PORT PASSWORD DEST NAME...\n"
                 "       %s batch HOST PORT PASSWORD DEST\n"
                 "       %s derive COUNT\n",
                 self, self, self, self);
    return 2;
}

std::string password_of(const char* argument) {
    return std::strcmp(argument, "-") == 0 ? "" : argument;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage(argv[0]);
    const std::string_view role = argv[1];
    // Standard output carries the timings.
    zok::set_print_sink([](const std::string&) {});
    try {
        if (role == "derive") {
            time_derivations(std::stoi(argv[2]));
            return 0;
        }
        if (role == "batch" && argc == 6) {
            const std::string password = password_of(argv[4]);
            const auto start = Clock::now();
            fetch_everything({.host = argv[2],
                              .port = std::stoi(argv[3]),
                              .password = password,
                              .use_password = !password.empty()},
                             argv[5]);
            std::printf("BATCH %.6f\n", seconds_since(start));
            return 0;
        }
        if (argc < 5) return usage(argv[0]);
        const Server server{std::stoi(argv[2]), password_of(argv[3])};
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
