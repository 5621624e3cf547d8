/*
 * Rewrites an absolute Windows path so that its length no longer matters. extended_length_form
 * recognises a drive or share at the start, puts the matching prefix in `form`, and hands the
 * remainder to resolved_parts, which cuts it up with take_part and keeps the parts as a stack. The
 * parts are views into the caller's text, so only the returned string owns its characters.
 */
#include "sys/long_path.h"

#include <vector>

namespace zok {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Takes the first part, and the separator after it, off `rest`.
std::wstring_view take_part(std::wstring_view& rest) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::wstring_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return part;
}

// The parts of a path text, resolved as Windows would.
std::vector<std::wstring_view> resolved_parts(std::wstring_view rest) {
    std::vector<std::wstring_view> parts;
    while (!rest.empty()) {
        const std::wstring_view part = take_part(rest);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            // At the root there is nothing to pop, so `..\a\b\..\c` ends as the parts a and c.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

std::wstring extended_length_form(std::wstring_view path) {
    std::wstring form;
    std::wstring_view rest;
    // The separator is required: `C:a` is relative to the drive's current folder and goes back
    // unchanged.
    if (path.size() >= 3 && is_letter(path[0]) && path[1] == L':' && is_separator(path[2])) {
        form = L"\\\\?\\" + std::wstring(path.substr(0, 2));
        rest = path.substr(3);
    } else if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) &&
               path[2] != L'?' && path[2] != L'.') {
        rest = path.substr(2);
        const std::wstring_view host = take_part(rest);
        const std::wstring_view share = take_part(rest);
        if (host.empty() || share.empty()) return std::wstring(path);
        form = L"\\\\?\\UNC\\" + std::wstring(host) + L"\\" + std::wstring(share);
    } else {
        return std::wstring(path);
    }
    const std::vector<std::wstring_view> parts = resolved_parts(rest);
    // A bare root keeps its separator: `C:\` becomes `\\?\C:\`.
    if (parts.empty()) form += L"\\";
    for (const std::wstring_view part : parts) {
        form += L"\\";
        form += part;
    }
    return form;
}

}  // namespace zok
