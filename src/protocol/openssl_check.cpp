/*
 * Turns OpenSSL results and sizes into the program's own failures, so that callers can wrap each
 * call in one check.
 */
#include "protocol/openssl_check.h"

#include <limits>
#include <string>

#include <openssl/err.h>

namespace zok {

Failure openssl_failure(const char* operation) {
    // Takes the earliest queued error; the queue is then emptied so that leftovers are not blamed
    // on a later call.
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return Failure(OPENSSL_ERROR, std::string(operation) + ": " + text);
}

void check_openssl(int result, const char* operation) {
    if (result != 1) throw openssl_failure(operation);
}

int openssl_length(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Failure(OVERFLOW_ERROR, "piece too large for the cipher");
    }
    return static_cast<int>(size);
}

}  // namespace zok
