// The client against zok_test_host through the stand-in agent's forwarded port.
#include <gtest/gtest.h>

#include "client/hosted_folder.h"

namespace zok {
namespace {

// The agent forwards TCP only: punches to the public port go unanswered, so
// every request spends about 18 seconds punching before it connects.
TEST(P2PClientHostedServerSlow, ServesThroughTheForwardedPort) {
    test::HostedFolder hosted({"--password", "secret"});
    test::expect_both_files(hosted.forwarded(), "secret", true);
}

}  // namespace
}  // namespace zok
