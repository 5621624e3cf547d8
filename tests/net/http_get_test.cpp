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
// once, or with `hold` keeps the connection open until the test ends.
class OneAnswer {
  public:
    OneAnswer(std::optional<std::string> answer, bool hold)
        : listener_(Socket::tcp()), answer_(std::move(answer)), hold_(hold) {
        listener_.bind({"127.0.0.1", 0});
        listener_.listen(1);
        port_ = listener_.local_endpoint().port;
        thread_ = std::thread([this] { serve(); });
    }
    ~OneAnswer() {
        done_ = true;
        thread_.join();
    }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  private:
    void serve() {
        std::optional<Accepted> accepted = listener_.accept_within(10s);
        if (!accepted) return;
        Socket& connection = accepted->socket;
        connection.set_timeout(5s);
        if (!test::read_http_head(connection)) return;
        if (answer_) {
            connection.send_all(
                std::span(reinterpret_cast<const std::uint8_t*>(answer_->data()), answer_->size()));
            connection.shutdown_send();
        }
        while (hold_ && !done_) std::this_thread::sleep_for(10ms);
    }

    Socket listener_;
    std::optional<std::string> answer_;
    bool hold_;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_ = false;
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
    const OneAnswer server(std::nullopt, true);
    const auto begin = std::chrono::steady_clock::now();
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, TIMEOUT + 5s);
}

TEST(HttpGet, ABodyOverTheLimitFails) {
    const OneAnswer server(answer_with_body(std::string(MAX_SIZE + 1, 'x')), false);
    const HttpReply reply = http_get(server.url(), TIMEOUT, MAX_SIZE);
    EXPECT_EQ(reply.status, HttpReply::Status::failed);
    EXPECT_EQ(reply.body_or_error, "the answer is longer than 64 bytes");
}

}  // namespace
}  // namespace zok
