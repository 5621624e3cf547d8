#pragma once

namespace zok {

// Every kind of Failure the program throws. Users read these names in
// dialogs and logs, so they never change; code compares kinds only through
// these constants.

// Fixed by the protocol and the user interface.
inline constexpr const char* CONNECTION_REFUSED_ERROR = "ConnectionRefusedError";
inline constexpr const char* EXCEPTION = "Exception";

// Connections, time-outs and names.
inline constexpr const char* CONNECTION_ERROR = "ConnectionError";
inline constexpr const char* CONNECTION_RESET_ERROR = "ConnectionResetError";
inline constexpr const char* CONNECTION_ABORTED_ERROR = "ConnectionAbortedError";
inline constexpr const char* BROKEN_PIPE_ERROR = "BrokenPipeError";
inline constexpr const char* TIMEOUT_ERROR = "TimeoutError";
inline constexpr const char* GAI_ERROR = "gaierror";
// A job stopped at its user's request.
inline constexpr const char* CANCELLED_ERROR = "CancelledError";

// Files and other system calls.
inline constexpr const char* OS_ERROR = "OSError";
inline constexpr const char* FILE_NOT_FOUND_ERROR = "FileNotFoundError";
inline constexpr const char* FILE_EXISTS_ERROR = "FileExistsError";
inline constexpr const char* PERMISSION_ERROR = "PermissionError";
inline constexpr const char* IS_A_DIRECTORY_ERROR = "IsADirectoryError";
inline constexpr const char* NOT_A_DIRECTORY_ERROR = "NotADirectoryError";
inline constexpr const char* MEMORY_ERROR = "MemoryError";

// Values that do not fit or are not what was expected.
inline constexpr const char* OVERFLOW_ERROR = "OverflowError";
inline constexpr const char* VALUE_ERROR = "ValueError";
inline constexpr const char* TYPE_ERROR = "TypeError";
inline constexpr const char* KEY_ERROR = "KeyError";
inline constexpr const char* ATTRIBUTE_ERROR = "AttributeError";

// Reading JSON.
inline constexpr const char* JSON_DECODE_ERROR = "JSONDecodeError";
inline constexpr const char* UNICODE_DECODE_ERROR = "UnicodeDecodeError";
inline constexpr const char* RECURSION_ERROR = "RecursionError";

// Payload protection.
inline constexpr const char* INVALID_TAG = "InvalidTag";
inline constexpr const char* OPENSSL_ERROR = "OpenSSLError";

}  // namespace zok
