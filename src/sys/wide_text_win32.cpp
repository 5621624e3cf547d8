/*
 * Converts between UTF-8 and UTF-16 by calling the Windows converter twice each way: once to
 * measure, then to fill a string of that size.
 */
#include "sys/wide_text_win32.h"

#include <windows.h>

namespace zok {

std::wstring wide(const std::string& text) {
    // The converter rejects a length of 0, so empty text returns early.
    if (text.empty()) return {};
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          size);
    return result;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // With an explicit length no terminator is counted and embedded NULs survive; the single unit
    // U+3042 measures 3 bytes.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          size, nullptr, nullptr);
    return result;
}

}  // namespace zok
