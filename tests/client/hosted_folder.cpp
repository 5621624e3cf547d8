/*
 * Runs the host program as a child process over a temporary folder of two known files, and checks
 * through clients that both arrive intact. The constructor writes the files before starting the
 * child, then waits for its line of ports, which callers pass on to expect_both_files().
 */
#include "client/hosted_folder.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/loopback_host.h"
#include "client/p2p_client.h"
#include "client/test_data.h"
#include "support/loopback.h"

namespace zok::test {

using namespace std::chrono_literals;

const std::string NOTE_NAME = "\u8cc7\u6599/\u30e1\u30e2.txt";  // 資料/メモ.txt
const std::string NOTE = "ZOK\n";
// 1048577 bytes, a size the expected listing below spells out, as it does the 4 bytes of NOTE;
// change them together.
const std::size_t DATA_SIZE = 1024 * 1024 + 1;

HostedFolder::HostedFolder(const std::vector<std::string>& options) {
    folder_.write(NOTE_NAME, NOTE);
    folder_.write("data.bin", text_of(pattern_bytes(DATA_SIZE)));
    std::vector<std::string> command{ZOK_TEST_HOST_PATH, folder_.path().string()};
    command.insert(command.end(), options.begin(), options.end());
    process_ = std::make_unique<PipedChild>(command);
    const auto line = process_->read_line(60s);
    if (!line) throw std::runtime_error("the host printed nothing");
    std::istringstream words(*line);
    std::string word;
    words >> word >> direct_ >> forwarded_;
    // "PORTS 5000 5001" sets direct_ to 5000 and forwarded_ to 5001; another first word or a
    // missing number throws.
    if (word != "PORTS" || !words) throw std::runtime_error("the host said: " + *line);
}

HostedFolder::~HostedFolder() {
    // Runs before the members go; process_ is then destroyed ahead of the folder it serves.
    if (process_->pid() > 0) {
        process_->close_input();
        process_->wait_for(10s);
    }
}

void expect_both_files(int port, const std::string& password, bool use_password) {
    const auto client = [&] {
        return P2PClient("127.0.0.1", port, password, use_password, free_tcp_and_udp_port());
    };
    EXPECT_EQ(client().get_file_list(),
              Json::parse(R"([{"name": "data.bin", "size": 1048577}, )"
                          R"({"name": "\u8cc7\u6599/\u30e1\u30e2.txt", "size": 4}])"));
    EXPECT_EQ(client().download_file("data.bin"), pattern_bytes(DATA_SIZE));
    TempFolder received;
    client().download_file_to(NOTE_NAME, destination_in(received.path(), "note.txt"));
    EXPECT_EQ(read_file(received.path() / "note.txt"), NOTE);
}

}  // namespace zok::test
