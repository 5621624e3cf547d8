/*
 * Makes one blocking GET with a fresh curl handle and sorts the outcome into the three reply
 * states. curl hands the body over in pieces to a callback, which gathers them up to the size
 * limit. After a failure, the size flag is looked at first, then what the handle still knows of
 * the connection. Failing to set curl up throws, while a failed transfer is returned as a reply.
 */
#include "net/http_get.h"

#include <memory>
#include <utility>

#include <curl/curl.h>

#include "base/failure.h"

namespace zok {

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void initialise_curl_once() {
    // A static local is initialised once even when threads race here. The result is kept, so after
    // a failed start each later call throws as well.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw Failure(EXCEPTION, curl_easy_strerror(result));
}

struct Body {
    std::string text;
    std::size_t max_size;
    bool too_large;
};

// Refusing a piece makes curl end the transfer with CURLE_WRITE_ERROR.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<Body*>(target);
    const std::size_t length = size * count;
    // Subtracting cannot wrap, since the text never grows past max_size, whereas adding the
    // lengths could. With a limit of 10 and 8 bytes held, a piece of 3 is refused and one of 2
    // still fits.
    if (length > body.max_size - body.text.size()) {
        body.too_large = true;
        return 0;
    }
    body.text.append(data, length);
    return length;
}

// Failures that leave no answer at all, because no connection was made or it
// ended before the agent said anything, mean "not up (yet)"; the rest are
// answers that went wrong.
bool is_connection_failure(CURL* handle, CURLcode code) {
    long response_code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response_code);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return true;
        case CURLE_OPERATION_TIMEDOUT:
            // A connect time of 0 means that the time ran out before a connection stood; later,
            // the server was there but too slow.
            return connect_time == 0;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // A response code of 0 means that no status line had come before the connection broke.
            return response_code == 0;
        default:
            return false;
    }
}

}  // namespace

HttpReply http_get(const std::string& url, std::chrono::milliseconds timeout,
                   std::size_t max_size) {
    initialise_curl_once();
    const std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) throw Failure(EXCEPTION, "curl_easy_init failed");
    Body body{{}, max_size, false};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* const curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The server runs on this machine: no proxy from the environment applies.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps curl from using signals for its time-outs, which are not safe with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const long timeout_ms = static_cast<long>(timeout.count());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // This limit covers the whole transfer, connecting included, so both limits run from the start
    // and do not add up.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) return {HttpReply::Status::answered, std::move(body.text)};
    // Comes before the general case because curl would only report a write error, which says
    // nothing of the size.
    if (body.too_large) {
        return {HttpReply::Status::failed,
                "the answer is longer than " + std::to_string(max_size) + " bytes"};
    }
    // curl may leave the buffer empty, so the general text for the code stands in.
    std::string error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    const auto status = is_connection_failure(curl, code) ? HttpReply::Status::connection_failed
                                                          : HttpReply::Status::failed;
    return {status, std::move(error)};
}

}  // namespace zok
