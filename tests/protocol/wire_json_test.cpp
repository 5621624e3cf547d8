/*
 * Fixes the exact text that to_wire_json writes and what parse_wire_json accepts, returns and
 * rejects. Tables of cases drive parameterized tests: the write cases are checked in both
 * directions, the read cases cover forms the writer does not produce, and the bad cases name the
 * kind of Failure expected. Single tests add what a table shows poorly, such as member order at
 * scale, error positions and the limits on nesting and on the number of values.
 */
#include "protocol/wire_json.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "support/failure_of.h"

namespace zok {
namespace {

struct WriteCase {
    const char* name;
    Json value;
    std::string wire;
};

void PrintTo(const WriteCase& write_case, std::ostream* out) { *out << write_case.name; }

// Takes a std::string, so that bytes which are not valid UTF-8, and zero bytes, reach the Json
// value with their length intact.
Json string_of(std::string bytes) { return Json(std::move(bytes)); }

const WriteCase write_cases[] = {
    {"ascii", "plain text.txt", R"("plain text.txt")"},
    {"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"other_controls", string_of(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
    {"printable_edges", " ~/", R"(" ~/")"},
    {"delete", "\x7f", R"("\u007f")"},
    {"latin1", "é", R"("\u00e9")"},
    {"japanese", "日本語", R"("\u65e5\u672c\u8a9e")"},
    {"last_of_the_first_plane", "\xef\xbf\xbf", R"("\uffff")"},
    {"astral_as_surrogate_pair", "😀", R"("\ud83d\ude00")"},
    {"last_code_point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
    {"stray_byte",
     string_of("a\xff"
               "b"),
     R"("a\udcffb")"},
    {"cut_sequence", string_of("\xe3\x81"), R"("\udce3\udc81")"},
    {"overlong_slash", string_of("\xc0\xaf"), R"("\udcc0\udcaf")"},
    {"encoded_surrogate", string_of("\xed\xa0\x80"), R"("\udced\udca0\udc80")"},
    {"beyond_unicode", string_of("\xf4\x90\x80\x80"), R"("\udcf4\udc90\udc80\udc80")"},
    {"empty_object", Json::object(), "{}"},
    {"empty_array", Json::array(), "[]"},
    {"literals", Json::array({true, false, nullptr}), "[true, false, null]"},
    {"integers", Json::array({0, -5, 4294967295u, 18446744073709551615u}),
     "[0, -5, 4294967295, 18446744073709551615]"},
    {"key_order_kept", Json{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z": 1, "a": 2, "m": 3})"},
    {"keys_escaped", Json{{"é\n", 1}}, R"({"\u00e9\n": 1})"},
    {"empty_members", Json{{"a", Json::object()}, {"b", Json::array()}}, R"({"a": {}, "b": []})"},
    {"listing",
     Json{{"status", "success"},
          {"files", Json::array({Json{{"name", "dir/ファイル.txt"}, {"size", 3}},
                                 Json{{"name", "b"}, {"size", 0}}})}},
     R"({"status": "success", "files": [{"name": "dir/\u30d5\u30a1\u30a4\u30eb.txt", "size": 3}, )"
     R"({"name": "b", "size": 0}]})"},
    {"request", Json{{"command", "download"}, {"filename", "a b"}, {"auth", nullptr}},
     R"({"command": "download", "filename": "a b", "auth": null})"},
};

class WireJsonWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(WireJsonWrite, WritesExactBytes) {
    EXPECT_EQ(to_wire_json(GetParam().value), GetParam().wire);
}

TEST_P(WireJsonWrite, ReadsBackWhatItWrote) {
    EXPECT_EQ(parse_wire_json(GetParam().wire), GetParam().value);
}

// googletest builds test names from these labels, so within a table they must be unique and use
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, WireJsonWrite, testing::ValuesIn(write_cases),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

TEST(WireJsonWrite, EveryByteThatIsNotUtf8RoundTrips) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        // Between two ASCII letters no byte from 0x80 up can be valid UTF-8: a continuation byte
        // lacks its lead, and a lead byte lacks its continuation.
        const std::string name = "x" + std::string(1, static_cast<char>(byte)) + "y";
        EXPECT_EQ(parse_wire_json(to_wire_json(Json(name))).get<std::string>(), name) << byte;
    }
}

struct ReadCase {
    const char* name;
    std::string text;
    Json value;
};

void PrintTo(const ReadCase& read_case, std::ostream* out) { *out << read_case.name; }

const ReadCase read_cases[] = {
    {"compact", R"({"a":[1,2],"b":null})", Json{{"a", {1, 2}}, {"b", nullptr}}},
    {"spaced", " \t\r\n{ \"a\" :\n[ ] }\n", Json{{"a", Json::array()}}},
    {"solidus_and_upper_hex", R"("\/\u00C9")", "/É"},
    {"numbers", "[-0, 1.5e3, 2E-2, 12]", Json::array({0, 1500.0, 0.02, 12})},
    {"duplicate_key_keeps_last_value_in_first_place", R"({"a": 1, "b": 2, "a": 3})",
     Json{{"a", 3}, {"b", 2}}},
    {"lone_high_surrogate", R"("\ud800")", string_of("\xed\xa0\x80")},
    {"high_surrogate_then_other_escape", R"("\ud83dA\u0041")",
     string_of("\xed\xa0\xbd"
               "AA")},
    {"lone_low_surrogate_below_escaped_bytes", R"("\udc7f")", string_of("\xed\xb1\xbf")},
    {"raw_utf8", "\"日本\"", "日本"},
};

class WireJsonRead : public testing::TestWithParam<ReadCase> {};

TEST_P(WireJsonRead, AcceptsValidJson) {
    EXPECT_EQ(parse_wire_json(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, WireJsonRead, testing::ValuesIn(read_cases),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

TEST(WireJsonRead, KeepsTheOrderOfManyMembers) {
    std::string text = "{";
    // The first member goes without a comma. With k17 repeated at the end the text has 5001
    // members but 5000 distinct keys.
    for (int i = 0; i < 5000; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
    text += ", \"k17\": 2}";
    const Json value = parse_wire_json(text);
    ASSERT_EQ(value.size(), 5000u);
    EXPECT_EQ(value.begin().key(), "k0");
    // The repeated k17 must replace the value in its old place; were it appended, it would be the
    // last key here.
    EXPECT_EQ((--value.end()).key(), "k4999");
    EXPECT_EQ(value["k17"], 2);
}

TEST(WireJsonRead, NonAsciiNamesArriveAsTheSameString) {
    for (const std::string name : {"é", "フォルダ/ファイル.txt", "😀 smile", "a\\b\"c"}) {
        const std::string wire = to_wire_json(Json{{"name", name}});
        // The set is printable ASCII, from space to tilde, so the wire text may hold no raw
        // control character and no byte above 0x7e.
        EXPECT_EQ(wire.find_first_not_of(
                      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                      "abcdefghijklmnopqrstuvwxyz{|}~"),
                  std::string::npos)
            << wire;
        EXPECT_EQ(parse_wire_json(wire)["name"], name);
    }
}

struct BadCase {
    const char* name;
    std::string text;
    const char* kind;
};

void PrintTo(const BadCase& bad_case, std::ostream* out) { *out << bad_case.name; }

// Two kinds are told apart: bytes that are not UTF-8 fail as UnicodeDecodeError, and readable text
// that breaks the grammar fails as JSONDecodeError. 1e999 is well formed but too large for a
// double, and is refused instead of becoming infinity.
const BadCase bad_cases[] = {
    {"stray_byte", "\"\xff\"", "UnicodeDecodeError"},
    {"cut_sequence", "\"\xe3\x81\"", "UnicodeDecodeError"},
    {"overlong", "\"\xc0\xaf\"", "UnicodeDecodeError"},
    {"encoded_surrogate", "\"\xed\xa0\x80\"", "UnicodeDecodeError"},
    {"latin1_text", "{\"name\": \"caf\xe9\"}", "UnicodeDecodeError"},
    {"empty", "", "JSONDecodeError"},
    {"only_space", "  ", "JSONDecodeError"},
    {"word", "hello", "JSONDecodeError"},
    {"unclosed_object", "{\"a\": 1", "JSONDecodeError"},
    {"unclosed_array", "[1, 2", "JSONDecodeError"},
    {"trailing_comma", "[1, ]", "JSONDecodeError"},
    {"missing_colon", "{\"a\" 1}", "JSONDecodeError"},
    {"single_quotes", "{'a': 1}", "JSONDecodeError"},
    {"unquoted_key", "{a: 1}", "JSONDecodeError"},
    {"extra_data", "{} {}", "JSONDecodeError"},
    {"leading_zero", "01", "JSONDecodeError"},
    {"bare_minus", "-", "JSONDecodeError"},
    {"bare_fraction", "1.", "JSONDecodeError"},
    {"raw_control_in_string", "\"a\x01\"", "JSONDecodeError"},
    {"raw_line_break_in_string", "\"a\nb\"", "JSONDecodeError"},
    {"unknown_escape", R"("\x41")", "JSONDecodeError"},
    {"short_unicode_escape", R"("\u12")", "JSONDecodeError"},
    {"bad_hex", R"("\u12g4")", "JSONDecodeError"},
    {"unterminated_string", "\"abc", "JSONDecodeError"},
    {"number_out_of_range", "1e999", "JSONDecodeError"},
    {"truncated_literal", "tru", "JSONDecodeError"},
};

class WireJsonReject : public testing::TestWithParam<BadCase> {};

TEST_P(WireJsonReject, FailsWithItsKind) {
    // GetParam is a static member in googletest, so the lambda can call it without capturing
    // anything.
    const Failure failure = test::failure_of([] { parse_wire_json(GetParam().text); });
    EXPECT_EQ(failure.kind(), GetParam().kind) << failure.text();
}

INSTANTIATE_TEST_SUITE_P(Texts, WireJsonReject, testing::ValuesIn(bad_cases),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

TEST(WireJsonRead, TellsWhereTheTextWentWrong) {
    EXPECT_EQ(test::failure_of([] { parse_wire_json("{\"a\": 1,\n \"b\" 2}"); }).text(),
              "Expecting ':' delimiter: line 2 column 6 (char 14)");
}

TEST(WireJsonRead, BoundsNesting) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Depth 1000 is the last one accepted by default. The size is 1 because the outermost array
    // holds just the next one.
    EXPECT_EQ(parse_wire_json(nested(1000)).size(), 1u);
    EXPECT_EQ(test::failure_of([&] { parse_wire_json(nested(1001)); }).kind(), "RecursionError");
    // Far deeper input fails the same way, without exhausting the stack.
    EXPECT_THROW(parse_wire_json(std::string(500000, '[')), Failure);

    const JsonLimits shallow{.max_nesting = 2};
    // The limit is inclusive: [[]] has depth 2 and passes, [[[]]] has depth 3 and fails.
    EXPECT_EQ(parse_wire_json(nested(2), shallow).size(), 1u);
    EXPECT_EQ(test::failure_of([&] { parse_wire_json(nested(3), shallow); }).kind(),
              "RecursionError");
}

TEST(WireJsonRead, BoundsTheValuesOfADocument) {
    // Containers, members and elements each count once: this is five.
    const std::string five = R"({"a": [1, 2], "b": {}})";
    EXPECT_EQ(parse_wire_json(five, {.max_values = 5})["a"].size(), 2u);
    // The five are the outer object, the array, 1, 2 and the inner object. With room for four, the
    // error points at the value that goes over, the inner object's brace at char 19.
    const Failure failure = test::failure_of([&] { parse_wire_json(five, {.max_values = 4}); });
    EXPECT_EQ(failure.kind(), "JSONDecodeError");
    EXPECT_EQ(failure.text(), "Too many values: line 1 column 20 (char 19)");
}

}  // namespace
}  // namespace zok
