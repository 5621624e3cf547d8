#include "protocol/wire_json.h"

#include <cstdint>
#include <optional>

#include "net/failure.h"

namespace zok {

namespace {

void append_unit(std::string& out, std::uint32_t unit) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; nothing when it is malformed.
std::optional<std::uint32_t> decode_utf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07u, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (byte(i + k) & 0x3Fu);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    i += length;
    return code;
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::optional<std::uint32_t> code = decode_utf8(text, i);
        if (!code) {
            append_unit(out, 0xDC00u | static_cast<std::uint8_t>(text[start]));
            i = start + 1;
            continue;
        }
        switch (*code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (*code >= 0x20 && *code <= 0x7E) {
                    out += static_cast<char>(*code);
                } else if (*code < 0x10000) {
                    append_unit(out, *code);
                } else {
                    const std::uint32_t offset = *code - 0x10000;
                    append_unit(out, 0xD800 | (offset >> 10));
                    append_unit(out, 0xDC00 | (offset & 0x3FF));
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                write_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                write_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            break;
        default:
            out += value.dump();
    }
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!decode_utf8(text, i)) return false;
    }
    return true;
}

}  // namespace

std::string to_wire_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

Json parse_wire_json(std::string_view payload) {
    if (!is_utf8(payload)) {
        throw Failure("UnicodeDecodeError", "'utf-8' codec can't decode the payload");
    }
    try {
        return Json::parse(payload);
    } catch (const nlohmann::json::parse_error& error) {
        throw Failure("JSONDecodeError", error.what());
    }
}

}  // namespace zok
