#include "net/http_get.h"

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

}  // namespace

HttpReply http_get(const std::string& url, std::chrono::milliseconds timeout,
                   std::size_t max_size) {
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
    const int timeout_ms = static_cast<int>(timeout.count());
    const Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failed(::GetLastError());
    const Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                0));
    if (!request) return failed(::GetLastError());
    ::WinHttpSetTimeouts(request.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);
    // The wait for the answer's head has a time-out of its own.
    DWORD head_timeout = static_cast<DWORD>(timeout_ms);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout,
                       sizeof head_timeout);
    // Failing before any answer came means the server is not up (yet); a
    // time-out once connected is an answer that went wrong.
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failed(::GetLastError(), HttpReply::Status::connection_failed);
    }
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
        const DWORD error = ::GetLastError();
        return failed(error, error == ERROR_WINHTTP_CONNECTION_ERROR
                                 ? HttpReply::Status::connection_failed
                                 : HttpReply::Status::failed);
    }
    std::string body;
    char piece[16 * 1024];
    for (;;) {
        DWORD read = 0;
        if (!::WinHttpReadData(request.get(), piece, sizeof piece, &read)) {
            return failed(::GetLastError());
        }
        if (read == 0) return {HttpReply::Status::answered, std::move(body)};
        if (read > max_size - body.size()) {
            return {HttpReply::Status::failed,
                    "the answer is longer than " + std::to_string(max_size) + " bytes"};
        }
        body.append(piece, read);
    }
}

}  // namespace zok
