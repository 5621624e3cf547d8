#include "protocol/wire_json.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace zok {

namespace {

void append_unit(std::string& out, std::uint32_t unit) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; nothing when it is malformed.
std::optional<std::uint32_t> decode_utf8(std::string_view text, std::size_t& i) {
    // Reads through uint8_t because char may be signed, which would spoil the comparisons and
    // shifts below.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The smallest code point that needs this length; a smaller result is an overlong form.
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
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is malformed and not read past.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (byte(i + k) & 0x3Fu);
    }
    // Refuses overlong forms (C0 80 would give 0, below the minimum 0x80), code points past
    // Unicode's end, and surrogates, which UTF-8 does not allow.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    // The index moves only on success; on failure it still points at the lead byte, and the caller
    // decides how to go on.
    i += length;
    return code;
}

// Walks the text one code point at a time and writes it as a quoted JSON string. The output is
// pure ASCII whatever bytes the text holds.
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
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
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

// Appends the value to the output, calling itself for members and elements, so the call stack
// grows with the value's nesting. Object members keep the order in which the Json holds them.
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
        // Numbers, booleans and null hold no text to escape, so the library's own form serves.
        default:
            out += value.dump();
    }
}

// Tests the whole text by decoding it and dropping the code points; empty text passes.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!decode_utf8(text, i)) return false;
    }
    return true;
}

// Encodes a code point as UTF-8; a surrogate gets the same three-byte form
// as any other code point of its range.
void append_utf8(std::string& out, std::uint32_t code) {
    // Each branch puts the length mark and the top bits in the first byte, then six bits in each
    // further byte: 0x20AC becomes E2 82 AC.
    const auto put = [&](std::uint32_t byte) { out += static_cast<char>(byte); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | code >> 6);
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | code >> 12);
        put(0x80 | (code >> 6 & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | code >> 18);
        put(0x80 | (code >> 12 & 0x3F));
        put(0x80 | (code >> 6 & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

// Reads JSON text. nlohmann's reader refuses escapes of lone surrogates,
// which are valid JSON and which to_wire_json writes for name bytes that are
// not UTF-8; here \udc80 to \udcff become those bytes again, and other lone
// surrogates their three-byte form. Objects are built in linear time, where
// inserting into an ordered_json object searches all its keys.
class Reader {
  public:
    Reader(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

    // Each pass of the outer loop reads the start of one value. A container that is not empty is
    // pushed and the loop goes on to its first element; a finished value goes to the inner loop.
    // For {"a": [1, 2]}, the object and then the array are pushed, 1 and 2 are added to the array,
    // and the closing brackets hand the array to the object and the object to the caller.
    Json read_document() {
        std::vector<Level> open;
        for (;;) {
            skip_space();
            // Counts containers as well as scalars, but not keys, and before the value is built:
            // [1, 2] costs three values.
            if (++values_ > limits_.max_values) fail("Too many values", position_);
            Json value;
            const char first = peek();
            if (first == '{' || first == '[') {
                // Tested before looking inside, so an empty container counts as a level too: with
                // a limit of 1, [[]] is refused at its second bracket.
                if (open.size() == limits_.max_nesting) {
                    throw Failure(RECURSION_ERROR,
                                  "maximum recursion depth exceeded while decoding a JSON "
                                  "document");
                }
                const bool object = first == '{';
                ++position_;
                skip_space();
                // An empty container is complete at once and needs no Level. Only here may a
                // closing bracket follow directly, so a trailing comma, as in [1,], fails when the
                // next value or key is read.
                if (peek() != (object ? '}' : ']')) {
                    Level level{object ? Json::object() : Json::array(), {}, {}};
                    if (object) level.key = read_member_key();
                    open.push_back(std::move(level));
                    continue;
                }
                ++position_;
                value = object ? Json::object() : Json::array();
            } else {
                value = read_scalar();
            }
            // Hands the value to its container, closing every container
            // that ends right after it.
            for (;;) {
                if (open.empty()) {
                    skip_space();
                    // One document fills the payload; only white space may follow it.
                    if (position_ != text_.size()) fail("Extra data", position_);
                    return value;
                }
                Level& level = open.back();
                level.add(std::move(value));
                skip_space();
                const bool object = level.container.is_object();
                if (peek() == ',') {
                    ++position_;
                    if (object) {
                        skip_space();
                        level.key = read_member_key();
                    }
                    break;
                }
                // At the end of the text peek gives '\0', which is no bracket, so a truncated
                // document fails here.
                if (peek() != (object ? '}' : ']')) fail("Expecting ',' delimiter", position_);
                ++position_;
                // The container is moved out before its Level is popped, then becomes the value
                // that the next turn hands to the container around it.
                value = std::move(level.container);
                open.pop_back();
            }
        }
    }

  private:
    // A container still being filled. The map gives each key's index among the object's members;
    // for an array, key and map stay empty.
    struct Level {
        Json container;
        std::string key;  // of the member whose value comes next
        std::unordered_map<std::string, std::size_t> positions;

        void add(Json value) {
            if (container.is_array()) {
                container.get_ref<Json::array_t&>().push_back(std::move(value));
                return;
            }
            // A repeated key keeps its first place and takes the last value.
            auto& members = container.get_ref<Json::object_t&>();
            // The current size is the index a new member will get. In {"a": 1, "b": 2, "a": 3} the
            // second "a" finds index 0, so the result is a = 3, b = 2. The map copies the key,
            // which leaves the original free to be moved into the member.
            const auto [found, added] = positions.try_emplace(key, members.size());
            if (added) {
                members.emplace_back(std::move(key), std::move(value));
            } else {
                (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second =
                    std::move(value);
            }
        }
    };

    [[noreturn]] void fail(const std::string& message, std::size_t at) const {
        const std::string_view before = text_.substr(0, at);
        const std::size_t line_start = before.rfind('\n');
        const std::size_t line =
            static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
        const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
        throw Failure(JSON_DECODE_ERROR, message + ": line " + std::to_string(line) + " column " +
                                             std::to_string(column) + " (char " +
                                             std::to_string(at) + ")");
    }

    // The '\0' at the end matches nothing the grammar looks for, so callers need no separate check
    // for the end.
    char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

    void skip_space() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r')) {
            ++position_;
        }
    }

    // Expects white space to be skipped already, and stops just after the colon; read_document
    // skips the space before the value.
    std::string read_member_key() {
        if (peek() != '"') fail("Expecting property name enclosed in double quotes", position_);
        std::string key = read_string();
        skip_space();
        if (peek() != ':') fail("Expecting ':' delimiter", position_);
        ++position_;
        return key;
    }

    Json read_scalar() {
        const char first = peek();
        if (first == '"') return read_string();
        if (first == '-' || (first >= '0' && first <= '9')) return read_number();
        // Matches only the word's own length: in "truex" the x is left for read_document, which
        // rejects it as a missing delimiter or extra data.
        for (const auto& [word, value] : {std::pair<std::string_view, Json>{"true", true},
                                          std::pair<std::string_view, Json>{"false", false},
                                          std::pair<std::string_view, Json>{"null", nullptr}}) {
            if (text_.substr(position_, word.size()) == word) {
                position_ += word.size();
                return value;
            }
        }
        fail("Expecting value", position_);
    }

    // Checks the number against JSON's grammar itself, so that the library is given just the
    // number's own characters.
    Json read_number() {
        const std::size_t start = position_;
        const auto digits = [&] {
            const std::size_t from = position_;
            while (peek() >= '0' && peek() <= '9') ++position_;
            return position_ > from;
        };
        if (peek() == '-') ++position_;
        // A leading zero stands alone: of 01 only the 0 is read, and the 1 then fails in
        // read_document.
        if (peek() == '0') {
            ++position_;
        } else if (!digits()) {
            fail("Expecting value", start);
        }
        if (peek() == '.') {
            ++position_;
            if (!digits()) fail("Expecting value", start);
        }
        if (peek() == 'e' || peek() == 'E') {
            ++position_;
            if (peek() == '+' || peek() == '-') ++position_;
            if (!digits()) fail("Expecting value", start);
        }
        // nlohmann picks the number's type (signed, unsigned or floating).
        try {
            // The grammar is already met, but a number too large for a double, such as 1e999,
            // still makes the library throw.
            return Json::parse(text_.substr(start, position_ - start));
        } catch (const nlohmann::json::exception&) {
            fail("Number out of range", start);
        }
    }

    // Starts on the opening quote and ends just past the closing one. An unterminated string is
    // reported at its opening quote.
    std::string read_string() {
        const std::size_t start = position_;
        ++position_;
        std::string out;
        for (;;) {
            if (position_ >= text_.size()) fail("Unterminated string starting at", start);
            const char c = text_[position_];
            if (c == '"') {
                ++position_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("Invalid control character at", position_);
            }
            if (c != '\\') {
                // Raw bytes are copied unchecked because parse_wire_json has already tested the
                // payload as UTF-8.
                out += c;
                ++position_;
                continue;
            }
            const char escape = position_ + 1 < text_.size() ? text_[position_ + 1] : '\0';
            // Steps past the escape before handling it: read_unicode_escape needs the position on
            // the first hex digit, and the error below goes back two to name the backslash.
            position_ += 2;
            switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    read_unicode_escape(out);
                    break;
                default:
                    fail("Invalid \\escape", position_ - 2);
            }
        }
    }

    // Reads the four digits after "\u", and a second escape when the two
    // make a surrogate pair.
    void read_unicode_escape(std::string& out) {
        const std::uint32_t unit = read_hex_unit();
        if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(position_, 2) == "\\u") {
            const std::size_t after_first = position_;
            position_ += 2;
            const std::uint32_t low = read_hex_unit();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins the pair's ten-bit halves: d83d and de00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return;
            }
            // The second escape is no low surrogate, so it is given back for read_string to read
            // by itself, where it may begin a pair of its own.
            position_ = after_first;
        }
        // The reverse of write_string's escape for a bad byte. Units 0xDC00 to 0xDC7F are left
        // out, as write_string makes no such escape for bytes below 0x80.
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out += static_cast<char>(unit & 0xFF);
        } else {
            append_utf8(out, unit);
        }
    }

    std::uint32_t read_hex_unit() {
        if (position_ + 4 > text_.size()) fail("Invalid \\uXXXX escape", position_ - 2);
        std::uint32_t unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char digit = text_[position_ + k];
            unit <<= 4;
            if (digit >= '0' && digit <= '9') {
                unit |= static_cast<std::uint32_t>(digit - '0');
            } else if (digit >= 'a' && digit <= 'f') {
                unit |= static_cast<std::uint32_t>(digit - 'a' + 10);
            } else if (digit >= 'A' && digit <= 'F') {
                unit |= static_cast<std::uint32_t>(digit - 'A' + 10);
            } else {
                fail("Invalid \\uXXXX escape", position_ - 2);
            }
        }
        position_ += 4;
        return unit;
    }

    // A view of the caller's text, which must outlive the Reader.
    std::string_view text_;
    const JsonLimits limits_;
    std::size_t position_ = 0;
    std::size_t values_ = 0;
};

}  // namespace

std::string to_wire_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

Json parse_wire_json(std::string_view payload, const JsonLimits& limits) {
    // Comes before parsing, so bad UTF-8 is reported ahead of any syntax error, wherever the two
    // stand.
    if (!is_utf8(payload)) {
        throw Failure(UNICODE_DECODE_ERROR, "'utf-8' codec can't decode the payload");
    }
    return Reader(payload, limits).read_document();
}

}  // namespace zok
