#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "base/failure_kinds.h"

namespace zok {

// The one failure type of the program. The kind names what went wrong in the
// vocabulary users and logs see (failure_kinds.h); the text says what
// happened.
class Failure : public std::runtime_error {
  public:
    Failure(std::string kind, const std::string& text);

    const std::string& kind() const noexcept { return kind_; }
    std::string text() const { return what(); }

  private:
    std::string kind_;
};

// A failure for a system call that set errno, named after the error the way
// users of sockets know it: "[Errno 111] Connection refused" of kind
// ConnectionRefusedError.
Failure system_failure(int error_number);
// The same about one file or program: "[Errno 13] Permission denied: '/x'".
Failure system_failure(int error_number, const std::string& subject);

// A wait that did not end in time, where that is a failure.
Failure timed_out();

// A caught exception as logs, dialogs and standard output show it. A Failure
// says its own kind and text; a file system error says what the system call
// behind it would; the rest are MemoryError (out of memory) or Exception.
struct FailureReport {
    std::string kind;
    std::string text;

    // "Kind - text"
    std::string kind_and_text() const { return kind + " - " + text; }
};
FailureReport report_of(const std::exception& error);

}  // namespace zok
