#pragma once

#include <stdexcept>
#include <string>

namespace zok {

// The one failure type of the program. The kind names what went wrong in the
// vocabulary users and logs see ("TimeoutError", "Exception", ...); the text
// says what happened.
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

// Failure kinds that are fixed by the protocol and the user interface.
inline constexpr const char* CONNECTION_REFUSED_ERROR = "ConnectionRefusedError";
inline constexpr const char* EXCEPTION = "Exception";
inline constexpr const char* TIMEOUT_ERROR = "TimeoutError";
inline constexpr const char* OS_ERROR = "OSError";

}  // namespace zok
