// The server in a process of its own (zok_test_host) with every connection
// slot holding the costliest request a caller can send: its memory stays
// bounded, and it serves again once they are done.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "protocol/frame.h"
#include "protocol/wire_json.h"
#include "server/p2p_server.h"
#include "server_test_support.h"
#include "support/piped_child.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Socket connect_to(std::uint16_t port) {
    Socket socket = Socket::tcp();
    socket.set_timeout(10s);
    socket.connect("127.0.0.1", port);
    return socket;
}

// Requests of the longest length the server reads, made of as many JSON
// values as that length holds: nested brackets, and a flat run of members.
std::vector<std::string> bombs() {
    const std::size_t length = MAX_REQUEST_LENGTH;
    std::string nested = std::string(length / 2, '[') + std::string(length / 2, ']');
    std::string flat = "{";
    while (flat.size() + 8 < length) flat += "\"a\":{},";
    flat += "\"a\":{}";
    flat += std::string(length - flat.size() - 1, ' ') + "}";
    return {nested, flat};
}

TEST(RequestBomb, EveryConnectionAtItsCostliestKeepsTheServerSmall) {
    test::TempFolder folder;
    folder.write("share/a.txt", "hello");
    test::PipedChild host({ZOK_TEST_HOST_PATH, (folder.path() / "share").string()});
    const auto ports = host.read_line(60s);
    ASSERT_TRUE(ports && ports->starts_with("PORTS ")) << ports.value_or("nothing");
    std::istringstream words(ports->substr(6));
    int direct = 0;
    words >> direct;
    const auto port = static_cast<std::uint16_t>(direct);

    // Every slot holds a request short of its last byte, so that the server
    // holds them all at once; then all of them are completed.
    const std::vector<std::string> requests = bombs();
    std::vector<Socket> callers;
    for (std::size_t i = 0; i < ConnectionLimits{}.max_connections; ++i) {
        const std::string& request = requests[i % requests.size()];
        ASSERT_EQ(request.size(), MAX_REQUEST_LENGTH);
        Socket caller = connect_to(port);
        const auto header = encode_frame_header(static_cast<std::uint32_t>(request.size()));
        caller.send_all(header);
        caller.send_all(as_bytes(request).first(request.size() - 1));
        callers.push_back(std::move(caller));
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        const std::string& request = requests[i % requests.size()];
        callers[i].send_all(as_bytes(request).last(1));
    }
    for (Socket& caller : callers) {
        // Refused unanswered: the server closes once it has read its bounds.
        EXPECT_TRUE(test::read_until_closed(caller).empty());
    }

    Socket honest = connect_to(port);
    send_data(honest, as_bytes(to_wire_json(Json{{"command", "list"}})));
    EXPECT_EQ(test::cut_frames(test::read_until_closed(honest)).response_text(),
              R"({"status": "success", "files": [{"name": "a.txt", "size": 5}]})");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own memory would swamp the figure.
    const std::optional<long> peak = test::peak_resident_kib(host.pid());
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, 64 * 1024) << "KiB at the most";
#endif

    host.close_input();
    const auto exit = host.wait_for(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
}

}  // namespace
}  // namespace zok
