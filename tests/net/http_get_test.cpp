#include "net/http_get.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

constexpr auto TIMEOUT = 1s;
constexpr std::size_t MAX_SIZE = 64;

// One HTTP server connection on 127.0.0.1: reads the request's head, then
// answers with `answer`, or with nothing when there is none: it closes at
// once, or with `hold` keeps the connection open until the test ends. With a
// pause, the answer's bytes from `drip_from` on go one at a time with that
// pause before each.
struct Drip {
    std::size_t from = 0;
    std::chrono::milliseconds pause{0};
};

class OneAnswer {
  public:
    OneAnswer(std::optional<std::string> answer, bool hold, Drip drip = {})
        : listener_(Socket::tcp()), answer_(std::move(answer)), hold_(hold), drip_(drip) {
        listener_.bind({"127.0.0.1", 0});
        listener_.listen(1);
        // Port 0 let the system choose; the chosen port is read before the thread starts and
        // before url() can be asked for.
        port_ = listener_.local_endpoint().port;
        thread_ = std::thread([this] { serve(); });
    }
    ~OneAnswer() {
        // serve() looks at this flag between its waits for a connection, its holding sleeps and
        // its dripped bytes, so the join need not wait for a client that never comes.
        done_ = true;
        thread_.join();
    }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
    // Whether a request came.
    bool asked() const { return asked_; }

  private:
    void serve() {
        std::optional<Accepted> accepted;
        while (!accepted && !done_) accepted = listener_.accept_within(100ms);
        if (!accepted) return;
        Socket& connection = accepted->socket;
        connection.set_timeout(5s);
        if (!test::read_http_head(connection)) return;
        // Set before the answer goes out, so a test that has its reply can already rely on it.
        asked_ = true;
        if (answer_) send(connection, *answer_);
        while (hold_ && !done_) std::this_thread::sleep_for(10ms);
    }

    void send(Socket& connection, std::string_view answer) {
        const auto bytes = [](std::string_view text) {
            return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        };
        if (drip_.pause == 0ms) {
            connection.send_all(bytes(answer));
            // Ends the stream after the last byte; the drip path below leaves that to the
            // connection's close when serve() returns.
            connection.shutdown_send();
            return;
        }
        // `from` must not exceed the answer's size, or substr throws; with 0 this first part is
        // empty and the head drips too.
        connection.send_all(bytes(answer.substr(0, drip_.from)));
        for (std::size_t at = drip_.from; at < answer.size() && !done_; ++at) {
            std::this_thread::sleep_for(drip_.pause);
            connection.send_all(bytes(answer.substr(at, 1)));
        }
    }

    Socket listener_;
    std::optional<std::string> answer_;
    bool hold_;
    Drip drip_;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_ = false;
    std::atomic<bool> asked_ = false;
    // Started in the constructor's body, once the members that serve() reads are set.
    std::thread thread_;
};

std::string answer_with_body(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpGet, ABodyIsTheAnswer) {
    const OneAnswer server(answer_with_body(R"({"tunnels": []})"), false);
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::answered) << reply.body_or_error;
    EXPECT_EQ(reply.body_or_error, R"({"tunnels": []})");
}

TEST(HttpGet, AnErrorStatusStillAnswers) {
    const OneAnswer server(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno", false);
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::answered) << reply.body_or_error;
    EXPECT_EQ(reply.body_or_error, "no");
}

TEST(HttpGet, NothingListeningIsNoConnection) {
    const HttpReply reply = http_get(
        "http://127.0.0.1:" + std::to_string(test::free_port()) + "/api", TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::connection_failed);
    EXPECT_FALSE(reply.body_or_error.empty());
}

TEST(HttpGet, AServerThatSaysNothingWithinTheTimeOutFails) {
    // No answer, but held open: the connection stays silent, so only the time-out can end the
    // call.
    const OneAnswer server(std::nullopt, true);
    const auto begin = std::chrono::steady_clock::now();
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, TIMEOUT + 5s);
}

// However the answer trickles in, the whole exchange ends within the time-out.
struct DripCase {
    std::string name;
    bool head_drips;
};

class HttpGetDrip : public ::testing::TestWithParam<DripCase> {};

TEST_P(HttpGetDrip, FailsWithinTheTimeOut) {
    // 60 bytes of body at 300 ms each: 18 s to send them.
    const std::string body(60, 'x');
    const std::string answer = answer_with_body(body);
    // The head built for 60 bytes is 58 long, so the answer has 118: dripping starts at 0 for the
    // head case and at 58 for the body case.
    const std::size_t drip_from = GetParam().head_drips ? 0 : answer.size() - body.size();
    const OneAnswer server(answer, false, {.from = drip_from, .pause = 300ms});
    const auto begin = std::chrono::steady_clock::now();
    // A limit of 128 bytes is above even the whole answer, so size cannot cause the failure. The
    // 300 ms gaps are shorter than the 1 s time-out, so a limit on each single read would not
    // fire; it takes one on the whole exchange.
    const HttpReply reply = http_get(server.url(), TIMEOUT, 2 * MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::failed) << reply.body_or_error;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, TIMEOUT + 5s);
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpGetDrip,
                         ::testing::Values(DripCase{"head", true}, DripCase{"body", false}),
                         [](const auto& case_info) { return case_info.param.name; });

TEST(HttpGet, ARedirectIsTheAnswerAndIsNotFollowed) {
    const OneAnswer elsewhere(answer_with_body("followed"), false);
    const OneAnswer server("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() +
                               "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved",
                           false);
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::answered) << reply.body_or_error;
    EXPECT_EQ(reply.body_or_error, "moved");
    // Gives a request to the other server time to arrive and be noted before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(elsewhere.asked());
}

TEST(HttpGet, ABodyOverTheLimitFails) {
    const OneAnswer server(answer_with_body(std::string(MAX_SIZE + 1, 'x')), false);
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::failed);
    EXPECT_EQ(reply.body_or_error, "the answer is longer than 64 bytes");
}

}  // namespace
}  // namespace zok
