/*
 * Tests turning host text into an endpoint, with the errors for names that cannot be resolved, and
 * the conversion to and from socket addresses.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include "base/failure.h"
#include "support/failure_of.h"

namespace zok {
namespace {

TEST(Resolve, DottedTextIsTakenAsItIs) {
    EXPECT_EQ(resolve("127.0.0.9", 5), (Endpoint{"127.0.0.9", 5}));
}

TEST(Resolve, LocalhostIsTheLoopbackAddress) {
    const Endpoint endpoint = resolve("localhost", 9999);
    // Any 127.x address will do, since the system's own configuration decides what localhost maps
    // to.
    EXPECT_EQ(endpoint.ip.rfind("127.", 0), 0u) << endpoint.ip;
    EXPECT_EQ(endpoint.port, 9999);
}

TEST(Resolve, AnUnknownNameIsAGaierror) {
    // A name with an empty label: the resolver refuses it without asking
    // any name server.
    const Failure failure = test::failure_of([] { resolve("a..b", 80); });
    EXPECT_EQ(failure.kind(), "gaierror");
    // Resolver error codes are negative on Linux; the number itself is left open.
    EXPECT_EQ(failure.text().rfind("[Errno -", 0), 0u) << failure.text();
}

TEST(Resolve, AMalformedNameIsAGaierror) {
    EXPECT_EQ(test::failure_of([] { resolve("", 80); }).kind(), "gaierror");
}

TEST(SockaddrConversion, RoundTrips) {
    const Endpoint endpoint{"127.1.2.3", 65535};
    EXPECT_EQ(from_sockaddr(to_sockaddr(endpoint)), endpoint);
    // An empty ip stands for any address and comes back as 0.0.0.0.
    EXPECT_EQ(from_sockaddr(to_sockaddr({"", 80})), (Endpoint{"0.0.0.0", 80}));
}

TEST(SockaddrConversion, ANameIsNotAnAddress) {
    EXPECT_THROW(to_sockaddr({"localhost", 1}), Failure);
}

}  // namespace
}  // namespace zok
