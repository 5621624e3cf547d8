/*
 * Turns errno values and caught exceptions into the kind and text that users read. Both
 * system_failure forms take the kind from kind_of and the wording from error_text, and report_of
 * sends file system errors down the same path. The failures built here are returned, not thrown;
 * throwing is left to the caller.
 */
#include "base/failure.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include "base/path_text.h"

namespace zok {

Failure::Failure(std::string kind, const std::string& text)
    : std::runtime_error(text), kind_(std::move(kind)) {}

namespace {

const char* kind_of(int error_number) {
    switch (error_number) {
        case ECONNREFUSED:
            return CONNECTION_REFUSED_ERROR;
        case ECONNRESET:
            return CONNECTION_RESET_ERROR;
        case ECONNABORTED:
            return CONNECTION_ABORTED_ERROR;
        case EPIPE:
#ifdef ESHUTDOWN
        // Guarded because not every system defines it; where it exists, it reads as a broken pipe
        // too.
        case ESHUTDOWN:
#endif
            return BROKEN_PIPE_ERROR;
        case ETIMEDOUT:
            return TIMEOUT_ERROR;
        case ENOENT:
            return FILE_NOT_FOUND_ERROR;
        // Both share one kind; the number in the text still tells them apart.
        case EACCES:
        case EPERM:
            return PERMISSION_ERROR;
        case EISDIR:
            return IS_A_DIRECTORY_ERROR;
        case ENOTDIR:
            return NOT_A_DIRECTORY_ERROR;
        case EEXIST:
            return FILE_EXISTS_ERROR;
        default:
            return OS_ERROR;
    }
}

#ifdef _WIN32
// The C library of Windows names only the classic errno values; the socket
// ones get the wording of other systems.
const char* error_text(int error_number) {
    switch (error_number) {
        case EWOULDBLOCK:
            return "Resource temporarily unavailable";
        case EINPROGRESS:
            return "Operation now in progress";
        case EMSGSIZE:
            return "Message too long";
        case EADDRINUSE:
            return "Address already in use";
        case EADDRNOTAVAIL:
            return "Cannot assign requested address";
        case ENETDOWN:
            return "Network is down";
        case ENETUNREACH:
            return "Network is unreachable";
        case ENETRESET:
            return "Network dropped connection on reset";
        case ECONNABORTED:
            return "Software caused connection abort";
        case ECONNRESET:
            return "Connection reset by peer";
        case ENOBUFS:
            return "No buffer space available";
        case EISCONN:
            return "Transport endpoint is already connected";
        case ENOTCONN:
            return "Transport endpoint is not connected";
        case ETIMEDOUT:
            return "Connection timed out";
        case ECONNREFUSED:
            return "Connection refused";
        case EHOSTUNREACH:
            return "No route to host";
        default:
            return std::strerror(error_number);
    }
}
#else
const char* error_text(int error_number) { return std::strerror(error_number); }
#endif

}  // namespace

Failure system_failure(int error_number) {
    return Failure(kind_of(error_number),
                   "[Errno " + std::to_string(error_number) + "] " + error_text(error_number));
}

// Extends the plain form's text and keeps its kind: ENOENT about a.txt gives FileNotFoundError
// with "[Errno 2] No such file or directory: 'a.txt'".
Failure system_failure(int error_number, const std::string& subject) {
    const Failure failure = system_failure(error_number);
    return Failure(failure.kind(), failure.text() + ": '" + subject + "'");
}

// Has the same kind as ETIMEDOUT, but no errno is involved, so the text carries no "[Errno N]"
// prefix.
Failure timed_out() { return Failure(TIMEOUT_ERROR, "timed out"); }

FailureReport report_of(const std::exception& error) {
    // The specific types are tested first; what matches none of them falls to the last line and is
    // reported as EXCEPTION.
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) {
        return {failure->kind(), failure->text()};
    }
    if (const auto* filesystem = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        // Only the first path is named, so a failed rename does not show its target.
        const Failure failure =
            system_failure(filesystem->code().value(), utf8_of(filesystem->path1()));
        return {failure.kind(), failure.text()};
    }
    // The text stays empty, so kind_and_text() gives "MemoryError - ".
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return {MEMORY_ERROR, ""};
    return {EXCEPTION, error.what()};
}

}  // namespace zok
