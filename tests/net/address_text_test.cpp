/*
 * Table tests for telling dotted IPv4 addresses and host names from other text, and for splitting
 * an address with a port into its two parts. Each row holds a text and the results expected for
 * it, and a failure prints the text.
 */
#include "net/address_text.h"

#include <string>

#include <gtest/gtest.h>

namespace zok {
namespace {

struct TextCase {
    std::string text;
    bool dotted_ipv4;
    bool host;
};

TEST(AddressText, TellsAddressesAndHostNamesFromAnythingElse) {
    const std::string label63(63, 'a');
    // 4 labels of 63 and 3 dots make 255 characters; one label less is 191.
    const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
    // Takes two characters off the first label, leaving 61 + 3 * 63 + 3 = 253, the longest name
    // accepted here.
    const std::string name253 = name255.substr(2);
    // A dotted address counts as a host too, but numeric text that just misses being one is
    // neither: inet_aton would read 127.1 and 0x7f.1 as 127.0.0.1. The last row passes its length,
    // since the text would otherwise end at the zero byte and test a plain "a".
    const TextCase cases[] = {
        {"0.0.0.0", true, true},
        {"255.255.255.255", true, true},
        {"203.0.113.9", true, true},
        {"1.2.3.256", false, false},
        {"01.2.3.4", false, false},
        {"1.2.3.0004", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1..3.4", false, false},
        {"1.2.3.4.", false, false},
        {".1.2.3.4", false, false},
        {"127.1", false, false},
        {"0x7f.1", false, false},
        {"-1.2.3.4", false, false},
        {" 1.2.3.4", false, false},
        {"1.2.3.4\n", false, false},
        {"h", false, true},
        {"0.tcp.jp.ngrok.io", false, true},
        {"xn--eckwd4c7c.example", false, true},
        {"a-b.c1", false, true},
        {label63 + ".example", false, true},
        {label63 + "a.example", false, false},
        {name253, false, true},
        {name253 + "a", false, false},
        {"", false, false},
        {"example..com", false, false},
        {"example.com.", false, false},
        {"[::1]", false, false},
        {"[", false, false},
        {"host_name", false, false},
        {"host name", false, false},
        {"h\xc3\xa9", false, false},
        {std::string("a\0b", 3), false, false},
    };
    for (const auto& [text, dotted_ipv4, host] : cases) {
        EXPECT_EQ(is_dotted_ipv4(text), dotted_ipv4) << text;
        EXPECT_EQ(is_host_name_or_ipv4(text), host) << text;
    }
}

TEST(AddressText, AHandedOverAddressSplitsIntoHostAndPort) {
    const std::optional<HostAndPort> none;
    const struct {
        std::string text;
        std::optional<HostAndPort> split;
    } cases[] = {
        {"127.0.0.1:9999", HostAndPort{"127.0.0.1", "9999"}},
        {"example.com:80", HostAndPort{"example.com", "80"}},
        {"tcp://0.tcp.jp.ngrok.io:12345", HostAndPort{"0.tcp.jp.ngrok.io", "12345"}},
        {"[::1]:9999", HostAndPort{"::1", "9999"}},
        {"[2001:db8::1]:80", HostAndPort{"2001:db8::1", "80"}},
        {"127.0.0.1", none},
        {"::1", none},
        {"[::1]", none},
        {"127.0.0.1:9999:9999", none},
        {"host:", none},
        {":80", none},
        {"[]:80", none},
        {"host:8a", none},
        {"host: 80", none},
        {"", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_host_and_port(c.text), c.split) << c.text;
    }
}

}  // namespace
}  // namespace zok
