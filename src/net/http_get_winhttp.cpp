#include "net/http_get.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <windows.h>
#include <winhttp.h>

#include "sys/wide_text_win32.h"

namespace zok {

namespace {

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

// One time-out for a whole exchange, handed to each of its waits.
class ExchangeDeadline {
  public:
    explicit ExchangeDeadline(std::chrono::milliseconds timeout)
        : end_(std::chrono::steady_clock::now() + timeout) {}

    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

    // Gives every wait of the request what is left of the time.
    void limit(HINTERNET request) const {
        const int left = left_ms();
        ::WinHttpSetTimeouts(request, left, left, left, left);
        // The answer's head has a wait of its own.
        DWORD head = static_cast<DWORD>(left);
        ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
    }

  private:
    // At least a millisecond: WinHTTP reads 0 as no time-out at all.
    int left_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            left.count(), 1, std::numeric_limits<int>::max()));
    }

    std::chrono::steady_clock::time_point end_;
};

}  // namespace

HttpReply http_get(const std::string& url, std::chrono::milliseconds timeout,
                   std::size_t max_size) {
    // WinHTTP times each wait on its own, so a server that answers a byte
    // at a time would hold the exchange for as long as it liked: every wait
    // gets what is left of one deadline instead.
    const ExchangeDeadline deadline(timeout);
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
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failed(::GetLastError());
    const Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failed(::GetLastError());
    const Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                0));
    if (!request) return failed(::GetLastError());
    // A redirect is an answer like any other: the request goes nowhere the
    // answering program names.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                            sizeof disabled)) {
        return failed(::GetLastError());
    }
    // Failing before any answer came means the server is not up (yet); a
    // time-out once connected is an answer that went wrong.
    deadline.limit(request.get());
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failed(::GetLastError(), HttpReply::Status::connection_failed);
    }
    if (deadline.passed()) return failed(ERROR_WINHTTP_TIMEOUT);
    deadline.limit(request.get());
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
        const DWORD error = ::GetLastError();
        return failed(error, error == ERROR_WINHTTP_CONNECTION_ERROR
                                 ? HttpReply::Status::connection_failed
                                 : HttpReply::Status::failed);
    }
    std::string body;
    for (;;) {
        // Waits for some bytes, then reads only those: a read of more would
        // wait on until its buffer was full.
        if (deadline.passed()) return failed(ERROR_WINHTTP_TIMEOUT);
        deadline.limit(request.get());
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
            return failed(::GetLastError());
        }
        if (available == 0) return {HttpReply::Status::answered, std::move(body)};
        if (available > max_size - body.size()) {
            return {HttpReply::Status::failed,
                    "the answer is longer than " + std::to_string(max_size) + " bytes"};
        }
        const std::size_t had = body.size();
        body.resize(had + available);
        DWORD read = 0;
        if (!::WinHttpReadData(request.get(), body.data() + had, available, &read)) {
            return failed(::GetLastError());
        }
        body.resize(had + read);
    }
}

}  // namespace zok
