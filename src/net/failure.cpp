#include "net/failure.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace zok {

Failure::Failure(std::string kind, const std::string& text)
    : std::runtime_error(text), kind_(std::move(kind)) {}

namespace {

const char* kind_of(int error_number) {
    switch (error_number) {
        case ECONNREFUSED:
            return CONNECTION_REFUSED_ERROR;
        case ECONNRESET:
            return "ConnectionResetError";
        case ECONNABORTED:
            return "ConnectionAbortedError";
        case EPIPE:
        case ESHUTDOWN:
            return "BrokenPipeError";
        case ETIMEDOUT:
            return TIMEOUT_ERROR;
        case ENOENT:
            return "FileNotFoundError";
        case EACCES:
        case EPERM:
            return "PermissionError";
        case EISDIR:
            return "IsADirectoryError";
        case ENOTDIR:
            return "NotADirectoryError";
        case EEXIST:
            return "FileExistsError";
        default:
            return OS_ERROR;
    }
}

}  // namespace

Failure system_failure(int error_number) {
    return Failure(kind_of(error_number),
                   "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number));
}

}  // namespace zok
