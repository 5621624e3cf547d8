// Transfer benchmark: a P2PServer (zok_test_host) and a P2PClient, each in a
// process of its own, on loopback. Prints a table; asserts nothing.
//
//   zok_bench_transfer [--large] [--folder DIR]
//
// --large adds the 1 GiB file. The files are made in a fresh folder under DIR
// (default: the system's temporary folder) and removed afterwards; the
// received files go there too.
//
// The client side is this program run again with the internal role "fetch".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "base/console.h"
#include "client/p2p_client.h"
#include "client/save_folder.h"
#include "protocol/crypto.h"
#include "support/piped_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zok::test::PipedChild;

// The unsigned 64-bit type carries into every size computed from it, so 1024 * MIB is worked out
// in 64 bits.
constexpr std::uint64_t MIB = 1024 * 1024;
// Handed to the host and to the fetch role as an argument. It must be neither empty nor "-", which
// fetch reads as no password.
constexpr const char* PASSWORD = "bench-password";
constexpr int SMALL_FILES = 200;
constexpr std::size_t SMALL_FILE_SIZE = 4096;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- client role ---------------------------------------------------------

// Runs a request the way the client tab runs a download: up to three
// attempts, each with a fresh client, half a second apart. Every failed
// attempt prints "RETRY {error}".
void with_tab_retries(const std::function<void()>& request) {
    // The loop has no condition of its own: it ends by the return after a success or by the
    // rethrow of the third failure.
    for (int attempt = 1;; ++attempt) {
        try {
            request();
            return;
        } catch (const std::exception& error) {
            // The third failure goes to the caller without a RETRY line, so one request adds at
            // most two to the count that run_fetch keeps.
            if (attempt == 3) throw;
            std::printf("RETRY %s\n", error.what());
            // Callers take their start time before the first attempt, so failed attempts and these
            // pauses are part of the reported seconds.
            std::this_thread::sleep_for(500ms);
        }
    }
}

// fetch PORT PASSWORD(- for none) stream|memory DEST NAME...
// Prints "LIST s" for one listing request, then "FILE s" for every name.
int fetch(int argc, char** argv) {
    // Seven covers the program, the role, the port, the password, the mode, the destination and at
    // least one name.
    if (argc < 7) return 2;
    const int port = std::stoi(argv[2]);
    const std::string password = std::strcmp(argv[3], "-") == 0 ? "" : argv[3];
    const bool use_password = !password.empty();
    const bool streaming = std::strcmp(argv[4], "stream") == 0;
    const std::filesystem::path destination = argv[5];
    // Calling this makes a new client, and it is called inside the retried lambdas, so no attempt
    // reuses the client of a failed one.
    const auto client = [&] { return zok::P2PClient("127.0.0.1", port, password, use_password); };
    // Standard output carries the results.
    zok::set_print_sink([](const std::string&) {});
    try {
        auto start = Clock::now();
        with_tab_retries([&] { client().get_file_list(); });
        std::printf("LIST %.6f\n", seconds_since(start));
        for (int i = 6; i < argc; ++i) {
            const std::string name = argv[i];
            // Only the last part of the name is kept: "small/f3.bin" is received as "f3.bin"
            // directly in the destination.
            const auto target = destination / std::filesystem::path(name).filename();
            start = Clock::now();
            with_tab_retries([&] {
                if (streaming) {
                    client().download_file_to(
                        name,
                        zok::SaveFolder(destination)
                            .destination({.folders = {}, .file = target.filename().string()}));
                    return;
                }
                // The whole file is held in memory before any of it is written, which is what the
                // client's peak memory shows in contrast to the streaming row.
                const zok::Bytes data = client().download_file(name);
                // Truncating lets a second attempt start from an empty file after a write that
                // failed halfway.
                std::ofstream out(target, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(data.data()),
                          static_cast<std::streamsize>(data.size()));
                // The flush pushes buffered bytes out within the timed span, and the test also
                // catches an earlier failed write. Throwing here makes the failure count as a
                // failed attempt.
                if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
            });
            std::printf("FILE %.6f\n", seconds_since(start));
            // Standard output to a pipe is buffered in full, so without this the parent would see
            // no line until much later and its wait would have to cover many requests. The first
            // flush also carries the LIST line.
            std::fflush(stdout);
            // Done after the time is taken. Names may repeat, as in the table runs, and the next
            // request should find no earlier copy.
            std::filesystem::remove(target);
        }
    } catch (const std::exception& error) {
        std::printf("ERROR %s\n", error.what());
        return 1;
    }
    return 0;
}

// ---- orchestrator ----------------------------------------------------------

// Fills a file with bytes that neither compress nor form holes.
void write_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    // 131072 words of 8 bytes make one block of 1 MiB.
    std::vector<std::uint64_t> block(MIB / 8);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < size;) {
        // The block is refilled before each write and the seed runs on from block to block, so a
        // large file does not repeat its first MiB. The same starting seed gives the same bytes.
        for (auto& word : block) {
            // splitmix64
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        // The last piece may be shorter than the block: a file of 4096 bytes fills a whole block
        // and writes only its start.
        const auto piece = std::min<std::uint64_t>(size - written, MIB);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
        written += piece;
    }
}

// A fresh folder under base, removed with everything in it when it goes.
class WorkFolder {
  public:
    explicit WorkFolder(const std::filesystem::path& base) {
        std::string pattern = (base / "zok-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, and that string holds
        // the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a folder in " + base.string());
        }
        path_ = pattern;
    }
    ~WorkFolder() {
        // With an error code remove_all reports failures there instead of throwing filesystem
        // errors out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct Host {
    std::unique_ptr<PipedChild> process;
    int port = 0;
};

// Starts the host on the folder and waits up to 60 seconds for its first line, which must begin
// with "PORTS ". The child is owned by the returned Host, which stop_host later ends.
Host start_host(const std::string& host_path, const std::filesystem::path& folder,
                bool with_password) {
    std::vector<std::string> command{host_path, folder.string()};
    if (with_password) command.insert(command.end(), {"--password", PASSWORD});
    Host host{std::make_unique<PipedChild>(command)};
    const auto line = host.process->read_line(60s);
    if (!line || !line->starts_with("PORTS ")) {
        throw std::runtime_error("host did not start: " + line.value_or("(no output)"));
    }
    // stoi stops at the first character that is no digit, so only the first number after "PORTS "
    // is used.
    host.port = std::stoi(line->substr(6));
    return host;
}

// Ends the host and returns its peak resident memory in KiB.
long stop_host(Host& host) {
    // The end of its input is the host's signal to finish, so this has to come before the wait.
    host.process->close_input();
    const auto exit = host.process->wait_for(30s);
    if (!exit) throw std::runtime_error("host did not stop");
    return exit->usage.ru_maxrss;
}

// What one client process and its host reported. file_seconds follows the order of the requested
// names; retries counts those of the listing too, and retry_reason keeps the latest.
struct FetchResult {
    double list_seconds = 0;
    std::vector<double> file_seconds;
    long client_peak_kib = 0;
    long server_peak_kib = 0;
    int retries = 0;
    std::string retry_reason;
};

// Each call starts a host and a client of its own, so the two peak memory figures belong to this
// one combination of password, mode and names. The results come back as lines on the client's
// output.
FetchResult run_fetch(const std::string& self, const std::string& host_path,
                      const std::filesystem::path& share, const std::filesystem::path& destination,
                      bool with_password, bool streaming, const std::vector<std::string>& names) {
    Host host = start_host(host_path, share, with_password);
    std::vector<std::string> command{self,
                                     "fetch",
                                     std::to_string(host.port),
                                     with_password ? PASSWORD : "-",
                                     streaming ? "stream" : "memory",
                                     destination.string()};
    command.insert(command.end(), names.begin(), names.end());
    PipedChild client(command);
    FetchResult result;
    while (const auto line = client.read_line(600s)) {
        std::istringstream words(*line);
        std::string word;
        double seconds = 0;
        // For RETRY and ERROR lines the text after the word is usually no number; seconds is then
        // not used, and the message is cut from the line itself.
        words >> word >> seconds;
        if (word == "LIST") result.list_seconds = seconds;
        if (word == "FILE") result.file_seconds.push_back(seconds);
        if (word == "RETRY") {
            ++result.retries;
            // "RETRY " and "ERROR " are both six characters long.
            result.retry_reason = line->substr(6);
        }
        if (word == "ERROR") throw std::runtime_error("client: " + line->substr(6));
    }
    const auto exit = client.wait_for(60s);
    if (!exit || exit->status != 0) throw std::runtime_error("client failed");
    result.client_peak_kib = exit->usage.ru_maxrss;
    // The host is stopped only after the client has ended, so its peak covers all the requests.
    result.server_peak_kib = stop_host(host);
    return result;
}

// Takes a copy, so the caller's order survives the sort. The values must not be empty; with an
// even count the upper of the two middle ones is returned, such as index 100 of 200.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Serves as table label and as file name. The division drops remainders, so it suits whole units:
// 64 * MIB gives "64 MiB", 1024 * MIB gives "1 GiB".
std::string size_label(std::uint64_t size) {
    return size >= 1024 * MIB ? std::to_string(size / (1024 * MIB)) + " GiB"
                              : std::to_string(size / MIB) + " MiB";
}

// Makes the shared files, times the key derivation, then runs every table row and the small-file
// runs one after another, so that they do not compete with each other.
int orchestrate(const std::string& self, bool large, const std::filesystem::path& base) {
    const std::string host_path = ZOK_TEST_HOST_PATH;
    // Declared before everything that uses the folder, so its destructor removes the files on a
    // normal return and when a run throws.
    const WorkFolder work(base);
    const auto share = work.path() / "share";
    const auto destination = work.path() / "received";
    std::filesystem::create_directories(share / "small");
    std::filesystem::create_directories(destination);

    std::vector<std::uint64_t> sizes{1 * MIB, 64 * MIB};
    if (large) sizes.push_back(1024 * MIB);
    // The size is also the seed, so the files differ in content and not just in length.
    for (const auto size : sizes) write_file(share / (size_label(size) + ".bin"), size, size);
    std::vector<std::string> small_names;
    for (int i = 0; i < SMALL_FILES; ++i) {
        // The path relative to the share is also the name the client asks for.
        const std::string name = "small/f" + std::to_string(i) + ".bin";
        write_file(share / name, SMALL_FILE_SIZE, static_cast<std::uint64_t>(i));
        small_names.push_back(name);
    }
    // Written back now, so that the disk is not busy with them during the runs.
    ::sync();

    constexpr int DERIVATIONS = 10;
    zok::Salt salt{};
    const auto derive_start = Clock::now();
    for (int i = 0; i < DERIVATIONS; ++i) {
        salt[0] = static_cast<std::uint8_t>(i);
        zok::Crypto::derive_key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                salt);
    }
    const double derive_ms = seconds_since(derive_start) * 1000 / DERIVATIONS;

    std::printf(
        "ZOK transfer on loopback: server (zok_test_host) and client in separate processes;\n"
        "every request is a fresh P2PClient with its hole punching, as in the client tab.\n"
        "MB = 10^6 bytes. 'fixed' is one listing request (punching, connect, exchange);\n"
        "'payload MB/s' counts the download time minus that fixed cost. Requests that\n"
        "fail are tried again as the client tab does (up to 3 attempts); 'retries'\n"
        "counts those second attempts.\n\n");
    int retries = 0;
    std::string retry_reason;
    // A run without retries leaves the reason alone, so the line at the end shows the latest one
    // that occurred.
    const auto note_retries = [&](const FetchResult& result) {
        retries += result.retries;
        if (result.retries > 0) retry_reason = result.retry_reason;
    };
    std::printf("%-8s %-8s %-7s %8s %9s %8s %12s %10s %10s %7s\n", "file", "password", "client",
                "fixed s", "request s", "MB/s", "payload MB/s", "client MiB", "server MiB",
                "retries");
    for (const bool with_password : {false, true}) {
        for (const auto size : sizes) {
            for (const bool streaming : {true, false}) {
                // The 1 GiB file is fetched once to limit the running time; the others three
                // times, so that the median is the middle value.
                const std::size_t repetitions = size >= 1024 * MIB ? 1 : 3;
                const std::vector<std::string> names(repetitions, size_label(size) + ".bin");
                const FetchResult result =
                    run_fetch(self, host_path, share, destination, with_password, streaming, names);
                const double request = median(result.file_seconds);
                const double megabytes = static_cast<double>(size) / 1e6;
                // With a 0.120 s request and a 0.050 s listing, 0.070 s remain; 1 MiB is 1.048576
                // MB, which gives 15 MB/s. A listing slower than the request makes this negative,
                // and the column then stays "-".
                const double payload = request - result.list_seconds;
                char payload_rate[32] = "-";
                // Too short to tell apart from the noise of the fixed cost.
                if (payload > 0.01) {
                    std::snprintf(payload_rate, sizeof payload_rate, "%.0f", megabytes / payload);
                }
                std::printf("%-8s %-8s %-7s %8.3f %9.3f %8.1f %12s %10.1f %10.1f %7d\n",
                            size_label(size).c_str(), with_password ? "yes" : "no",
                            streaming ? "stream" : "memory", result.list_seconds, request,
                            megabytes / request, payload_rate,
                            static_cast<double>(result.client_peak_kib) / 1024,
                            static_cast<double>(result.server_peak_kib) / 1024, result.retries);
                note_retries(result);
                std::fflush(stdout);
            }
        }
    }
    std::printf("\n%d files of %zu bytes, one request each (streaming client):\n", SMALL_FILES,
                SMALL_FILE_SIZE);
    for (const bool with_password : {false, true}) {
        // One client process fetches all the names in turn, so starting the processes is not part
        // of any file's time.
        const FetchResult result =
            run_fetch(self, host_path, share, destination, with_password, true, small_names);
        double total = 0;
        for (const double seconds : result.file_seconds) total += seconds;
        // The first figure is the mean: 10 s in total over 200 files is 50 ms. Beside the median
        // it shows whether a few slow requests, such as retried ones, weigh on it.
        std::printf("  password %-3s  %.1f ms per file (median %.1f ms), %d retries\n",
                    with_password ? "yes" : "no", total * 1000 / SMALL_FILES,
                    median(result.file_seconds) * 1000, result.retries);
        note_retries(result);
        std::fflush(stdout);
    }
    std::printf("\nOne key derivation (PBKDF2-HMAC-SHA1, 100000 iterations): %.1f ms\n", derive_ms);
    if (retries > 0) std::printf("Last reason for a retry: %s\n", retry_reason.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the options are read, since "fetch" would otherwise end in the usage message.
    if (argc > 1 && std::string_view(argv[1]) == "fetch") return fetch(argc, argv);
    bool large = false;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--large") {
            large = true;
        } else if (argument == "--folder" && i + 1 < argc) {
            // Takes the following argument as the folder and skips it in the loop; "--folder" as
            // the last argument falls through to the usage message.
            base = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--large] [--folder DIR]\n", argv[0]);
            return 2;
        }
    }
    try {
        char self[4096];
        // The link names the running executable whatever argv[0] holds, and run_fetch needs that
        // path to start the client. readlink adds no terminating zero, so the string is built from
        // the returned length.
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) throw std::runtime_error("cannot find this program");
        return orchestrate(std::string(self, static_cast<std::size_t>(length)), large, base);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zok_bench_transfer: %s\n", error.what());
        return 1;
    }
}
