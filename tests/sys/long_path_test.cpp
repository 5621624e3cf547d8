/*
 * Compares extended_length_form with a table of Windows paths, covering separators, dots, roots
 * and paths that come back unchanged.
 */
#include "sys/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

// Cuts each character to a char, which is enough for the table's plain ASCII.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(LongPath, TheExtendedFormIsTheResolvedAbsolutePath) {
    // ".." stops at the root: in C:\a\..\..\b the first removes a, the second has nothing left to
    // remove, and C:\b remains. For a share, the root is \\host\share.
    const struct {
        const wchar_t* path;
        const wchar_t* form;
    } cases[] = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"c:/a/b/", L"\\\\?\\c:\\a\\b"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"C:\\a\\.\\b\\\\c", L"\\\\?\\C:\\a\\b\\c"},
        {L"C:\\a\\..\\..\\b", L"\\\\?\\C:\\b"},
        {L"\\\\host\\share\\a\\..\\b", L"\\\\?\\UNC\\host\\share\\b"},
        {L"//host/share", L"\\\\?\\UNC\\host\\share\\"},
        {L"\\\\host\\share\\..\\..\\x", L"\\\\?\\UNC\\host\\share\\x"},
        // Not from a drive or a share, or in a system form already.
        {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
        {L"\\\\.\\COM1", L"\\\\.\\COM1"},
        {L"\\\\host", L"\\\\host"},
        {L"C:a\\b", L"C:a\\b"},
        {L"a\\b", L"a\\b"},
        {L"\\a\\b", L"\\a\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.path));
        EXPECT_EQ(narrow(extended_length_form(c.path)), narrow(c.form));
    }
}

}  // namespace
}  // namespace zok
