#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ngrok_tunnel.h"
#include "support/child_pids.h"
#include "support/fake_ngrok_path.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok::test {

// Runs the stand-in agent on an API port of its own and collects what the
// tunnel prints; no test may leave an agent behind.
class TunnelTest : public ::testing::Test {
  protected:
    using Seconds = std::chrono::duration<double>;

    void TearDown() override { EXPECT_EQ(child_pids(), std::vector<pid_t>{}); }

    // Settings for the stand-in with the given options; it records each API
    // connection it accepts.
    TunnelAgentSettings agent(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--record", record_path().string()});
        TunnelAgentSettings settings;
        settings.command = fake_ngrok_command(api_port_, options);
        settings.api_port = api_port_;
        return settings;
    }

    // What the stand-in did with each API connection, in order.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream file(record_path());
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    // Starts the tunnel and measures how long that took.
    bool timed_start(NgrokTunnel& tunnel, std::uint16_t port, Seconds& elapsed) {
        const auto begin = std::chrono::steady_clock::now();
        const bool started = tunnel.start(port);
        elapsed = std::chrono::steady_clock::now() - begin;
        return started;
    }

    std::vector<std::string> lines() const { return console_.lines(); }

    static constexpr const char* FAILED =
        "[NGROK] トンネル確立に失敗しました。ngrokプロセスを停止します。";
    static constexpr const char* STOPPING = "[NGROK] トンネル停止中...";
    static constexpr const char* STOPPED = "[NGROK] トンネル停止完了";

    TempFolder folder_;
    const std::uint16_t api_port_ = free_port();

  private:
    std::filesystem::path record_path() const { return folder_.path() / "record"; }

    ConsoleCapture console_;
};

}  // namespace zok::test
