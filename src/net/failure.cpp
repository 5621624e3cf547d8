/*
 * Turns error numbers and caught exceptions into a kind and a text. One switch matches errno
 * values to kinds, and the system_failure() that takes a subject builds on the one that does not,
 * so the two agree on kind and wording. At the catching end, report_of() takes an exception apart
 * by its dynamic type.
 */
#include "net/failure.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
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
            return CONNECTION_RESET_ERROR;
        case ECONNABORTED:
            return CONNECTION_ABORTED_ERROR;
        case EPIPE:
        case ESHUTDOWN:
            return BROKEN_PIPE_ERROR;
        case ETIMEDOUT:
            return TIMEOUT_ERROR;
        case ENOENT:
            return FILE_NOT_FOUND_ERROR;
        case EACCES:
        case EPERM:
            return PERMISSION_ERROR;
        case EISDIR:
            return IS_A_DIRECTORY_ERROR;
        case ENOTDIR:
            return NOT_A_DIRECTORY_ERROR;
        case EEXIST:
            return FILE_EXISTS_ERROR;
        // Numbers without a kind of their own share this one; the text still carries the number
        // that tells them apart.
        default:
            return OS_ERROR;
    }
}

}  // namespace

Failure system_failure(int error_number) {
    return Failure(kind_of(error_number),
                   "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number));
}

Failure system_failure(int error_number, const std::string& subject) {
    const Failure failure = system_failure(error_number);
    // With ENOENT on Linux and the subject a.txt, the text is "[Errno 2] No such file or
    // directory: 'a.txt'".
    return Failure(failure.kind(), failure.text() + ": '" + subject + "'");
}

Failure timed_out() { return Failure(TIMEOUT_ERROR, "timed out"); }

FailureReport report_of(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) {
        return {failure->kind(), failure->text()};
    }
    // Must come before the last return, which would report a file error as a plain EXCEPTION. Only
    // the first path is named, even when the operation had two.
    if (const auto* filesystem = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        const Failure failure =
            system_failure(filesystem->code().value(), filesystem->path1().string());
        return {failure.kind(), failure.text()};
    }
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return {MEMORY_ERROR, ""};
    return {EXCEPTION, error.what()};
}

}  // namespace zok
