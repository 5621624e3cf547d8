#include "protocol/frame.h"

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace zok {
namespace {

TEST(Frame, EmptyPayloadIsNotNothing) {
    auto pair = test::make_loopback_pair();
    send_data(pair.client, {});
    const auto payload = receive_data(pair.server);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(payload->empty());
}

}  // namespace
}  // namespace zok
