#include "net/http_get.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "sys/wide_text_win32.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;

// An HINTERNET that closes itself.
class Internet {
  public:
    explicit Internet(HINTERNET handle) : handle_(handle) {}
    ~Internet() {
        if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HINTERNET handle_;
};

std::string error_text(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Could not connect to server";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Could not resolve host";
        case ERROR_WINHTTP_TIMEOUT:
            return "Timeout was reached";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "Connection ended before the answer";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "Weird server reply";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "URL using bad/illegal format or missing URL";
        default:
            return "WinHTTP error " + std::to_string(error);
    }
}

HttpReply failed(DWORD error, HttpReply::Status status = HttpReply::Status::failed) {
    return {status, error_text(error)};
}

constexpr DWORD PIECE_SIZE = 16 * 1024;

// One request's steps as its status callback tells them. WinHTTP times each
// wait on its own, so a server that answers a byte at a time could hold a
// blocking exchange as long as it liked; asynchronous steps let the caller
// give up at one deadline for the whole exchange. A step given up on may
// still be under way, so the request keeps this alive until its handle has
// closed, the buffer that a read lands in included.
struct Exchange {
    enum class Step { pending, done, failed };

    std::mutex mutex;
    std::condition_variable changed;
    Step step = Step::done;
    DWORD error = 0;
    DWORD count = 0;  // of the last step: bytes available, or read
    bool connected = false;
    std::vector<char> piece = std::vector<char>(PIECE_SIZE);
    // Released when the request's handle closes.
    std::shared_ptr<Exchange> self;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                        DWORD length) {
    auto* exchange = reinterpret_cast<Exchange*>(context);
    // The session's and the connection's own calls carry no context.
    if (exchange == nullptr) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::shared_ptr<Exchange> last;
        {
            std::lock_guard lock(exchange->mutex);
            last = std::move(exchange->self);
        }
        return;
    }
    std::lock_guard lock(exchange->mutex);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
            exchange->connected = true;
            return;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            exchange->step = Exchange::Step::done;
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            exchange->count = *static_cast<const DWORD*>(information);
            exchange->step = Exchange::Step::done;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            exchange->count = length;
            exchange->step = Exchange::Step::done;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            exchange->error = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
            exchange->step = Exchange::Step::failed;
            break;
        default:
            return;
    }
    exchange->changed.notify_all();
}

// Begins one step with `begin` and waits for its end until the deadline;
// the error that ended it otherwise.
template <typename Begin>
std::optional<DWORD> run_step(Exchange& exchange, Clock::time_point deadline, Begin begin) {
    {
        std::lock_guard lock(exchange.mutex);
        exchange.step = Exchange::Step::pending;
    }
    if (!begin()) return ::GetLastError();
    std::unique_lock lock(exchange.mutex);
    if (!exchange.changed.wait_until(lock, deadline,
                                     [&] { return exchange.step != Exchange::Step::pending; })) {
        return ERROR_WINHTTP_TIMEOUT;
    }
    if (exchange.step == Exchange::Step::failed) return exchange.error;
    return std::nullopt;
}

}  // namespace

HttpReply http_get(const std::string& url, std::chrono::milliseconds timeout,
                   std::size_t max_size) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::wstring address = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(address.c_str(), 0, 0, &parts)) return failed(::GetLastError());
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);

    // The server runs on this machine: no proxy applies.
    const Internet session(::WinHttpOpen(L"ZOK", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                         WINHTTP_FLAG_ASYNC));
    if (!session) return failed(::GetLastError());
    if (::WinHttpSetStatusCallback(session.get(), on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                       WINHTTP_CALLBACK_FLAG_HANDLES |
                                       WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return failed(::GetLastError());
    }
    const Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failed(::GetLastError());
    const Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                0));
    if (!request) return failed(::GetLastError());
    const auto exchange = std::make_shared<Exchange>();
    auto* context = exchange.get();
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                            sizeof context)) {
        return failed(::GetLastError());
    }
    exchange->self = exchange;
    // Each wait of a step given up on still ends by itself.
    const int timeout_ms = static_cast<int>(timeout.count());
    ::WinHttpSetTimeouts(request.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);
    // A redirect is an answer like any other: the request goes nowhere the
    // answering program names.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                            sizeof disabled)) {
        return failed(::GetLastError());
    }

    // Failing before any answer came means the server is not up (yet); a
    // time-out once connected is an answer that went wrong. (Some forms of
    // WinHTTP end the sending only once the answer's head has come.)
    if (const auto error = run_step(*exchange, deadline, [&] {
            return ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                        WINHTTP_NO_REQUEST_DATA, 0, 0,
                                        reinterpret_cast<DWORD_PTR>(context));
        })) {
        std::lock_guard lock(exchange->mutex);
        return failed(*error, *error == ERROR_WINHTTP_TIMEOUT && exchange->connected
                                  ? HttpReply::Status::failed
                                  : HttpReply::Status::connection_failed);
    }
    if (const auto error = run_step(*exchange, deadline, [&] {
            return ::WinHttpReceiveResponse(request.get(), nullptr);
        })) {
        return failed(*error, *error == ERROR_WINHTTP_CONNECTION_ERROR
                                  ? HttpReply::Status::connection_failed
                                  : HttpReply::Status::failed);
    }
    std::string body;
    for (;;) {
        if (const auto error = run_step(*exchange, deadline, [&] {
                return ::WinHttpQueryDataAvailable(request.get(), nullptr);
            })) {
            return failed(*error);
        }
        if (exchange->count == 0) return {HttpReply::Status::answered, std::move(body)};
        const DWORD wanted = std::min(exchange->count, PIECE_SIZE);
        if (const auto error = run_step(*exchange, deadline, [&] {
                return ::WinHttpReadData(request.get(), exchange->piece.data(), wanted, nullptr);
            })) {
            return failed(*error);
        }
        if (exchange->count > max_size - body.size()) {
            return {HttpReply::Status::failed,
                    "the answer is longer than " + std::to_string(max_size) + " bytes"};
        }
        body.append(exchange->piece.data(), exchange->count);
    }
}

}  // namespace zok
