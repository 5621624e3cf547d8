/*
 * Checks how errors become the kind and text that users read. system_failure() starts from an
 * errno, with or without a path, and report_of() from an exception; both are driven by tables
 * whose rows become tests of their own. The bracketed numbers in the expected texts are Linux's
 * errno values, so those rows hold only where the system numbers its errors the same way.
 */
#include "base/failure.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zok {
namespace {

// One row: the errno given and the kind and full text wanted for it.
struct ErrnoCase {
    int error_number;
    const char* kind;
    const char* text;
};

// GoogleTest finds this through the argument's namespace and uses it to print a failing row;
// without it the row would be shown as raw bytes.
void PrintTo(const ErrnoCase& errno_case, std::ostream* out) { *out << errno_case.error_number; }

class SystemFailure : public testing::TestWithParam<ErrnoCase> {};

// what() must give the same text as text(), so code that catches a plain std::exception shows the
// same words.
TEST_P(SystemFailure, IsNamedAndWordedAsUsersOfSocketsKnowIt) {
    const Failure failure = system_failure(GetParam().error_number);
    EXPECT_EQ(failure.kind(), GetParam().kind);
    EXPECT_EQ(failure.text(), GetParam().text);
    EXPECT_STREQ(failure.what(), GetParam().text);
}

// The last two rows have no kind of their own and fall back to "OSError", but keep their own
// number and words. Tests are named after the errno, for instance 111, so a row with a repeated
// number would give a duplicate name, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(
    Errors, SystemFailure,
    testing::Values(
        ErrnoCase{ECONNREFUSED, "ConnectionRefusedError", "[Errno 111] Connection refused"},
        ErrnoCase{ECONNRESET, "ConnectionResetError", "[Errno 104] Connection reset by peer"},
        ErrnoCase{ECONNABORTED, "ConnectionAbortedError",
                  "[Errno 103] Software caused connection abort"},
        ErrnoCase{EPIPE, "BrokenPipeError", "[Errno 32] Broken pipe"},
        ErrnoCase{ETIMEDOUT, "TimeoutError", "[Errno 110] Connection timed out"},
        ErrnoCase{ENOENT, "FileNotFoundError", "[Errno 2] No such file or directory"},
        ErrnoCase{EACCES, "PermissionError", "[Errno 13] Permission denied"},
        ErrnoCase{EISDIR, "IsADirectoryError", "[Errno 21] Is a directory"},
        ErrnoCase{EBADF, "OSError", "[Errno 9] Bad file descriptor"},
        ErrnoCase{EADDRINUSE, "OSError", "[Errno 98] Address already in use"}),
    [](const auto& name_info) { return std::to_string(name_info.param.error_number); });

// A failure built directly keeps its text as given, with no errno prefix.
TEST(Failure, CarriesKindAndText) {
    const Failure failure(EXCEPTION, "Unknown error");
    EXPECT_EQ(failure.kind(), "Exception");
    EXPECT_EQ(failure.text(), "Unknown error");
}

// The path follows the usual text after a colon, in single quotes, and leaves the kind as it is.
TEST(Failure, AboutAFileOrProgramNamesIt) {
    const Failure failure = system_failure(EACCES, "/srv/share/a.txt");
    EXPECT_EQ(failure.kind(), "PermissionError");
    EXPECT_EQ(failure.text(), "[Errno 13] Permission denied: '/srv/share/a.txt'");
}

// The report is made by a function, so the exception is built and converted inside the test. The
// name also becomes part of the test's name and may hold only letters, digits and underscores.
struct ReportCase {
    const char* name;
    std::function<FailureReport()> report;
    const char* kind;
    std::string text;
};

void PrintTo(const ReportCase& report_case, std::ostream* out) { *out << report_case.name; }

class FailureReportOf : public testing::TestWithParam<ReportCase> {};

// The joined form keeps its separator when the text is empty: the out_of_memory row expects
// "MemoryError - ".
TEST_P(FailureReportOf, SaysKindAndText) {
    const FailureReport report = GetParam().report();
    EXPECT_EQ(report.kind, GetParam().kind);
    EXPECT_EQ(report.text, GetParam().text);
    EXPECT_EQ(report.kind_and_text(), std::string(GetParam().kind) + " - " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, FailureReportOf,
    testing::Values(
        ReportCase{
            "failure",
            [] { return report_of(Failure(INVALID_TAG, "authentication tag does not match")); },
            "InvalidTag", "authentication tag does not match"},
        ReportCase{"file_system_error",
                   [] {
                       // Only the error code and the path show up in the expected text; the
                       // "status" given as the message is left out.
                       return report_of(std::filesystem::filesystem_error(
                           "status", "/srv/share/x",
                           std::error_code(ENOENT, std::generic_category())));
                   },
                   "FileNotFoundError", "[Errno 2] No such file or directory: '/srv/share/x'"},
        ReportCase{"out_of_memory", [] { return report_of(std::bad_alloc()); }, "MemoryError", ""},
        ReportCase{"any_other", [] { return report_of(std::runtime_error("something broke")); },
                   "Exception", "something broke"}),
    [](const auto& name_info) { return std::string(name_info.param.name); });

}  // namespace
}  // namespace zok
