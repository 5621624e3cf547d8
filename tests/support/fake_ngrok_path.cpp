#include "support/fake_ngrok_path.h"

namespace zok::test {

std::string fake_ngrok_path() { return ZOK_FAKE_NGROK_PATH; }

std::vector<std::string> fake_ngrok_command(std::uint16_t api_port,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> command{fake_ngrok_path(), "--api",
                                     "127.0.0.1:" + std::to_string(api_port)};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

}  // namespace zok::test
