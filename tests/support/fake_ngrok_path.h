#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zok::test {

// The stand-in tunnel agent built with the tests (tests/support/fake_ngrok.cpp
// describes its options).
std::string fake_ngrok_path();

// An agent command for the tunnel settings: the stand-in serving its API on
// 127.0.0.1:api_port, with the given options; the tunnel adds "tcp PORT".
// Without "--late 1" the first poll races the stand-in's own start and may
// be refused (one extra second); with it the first poll is always refused.
std::vector<std::string> fake_ngrok_command(std::uint16_t api_port,
                                            const std::vector<std::string>& options = {});

}  // namespace zok::test
