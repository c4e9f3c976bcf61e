// The authorized GET keeps its 10-second limit when the broker's host name cannot be looked up: the
// process's real HTTPS clients under a resolver that stalls (async/tests/stalling_resolver.h).
#include <gtest/gtest.h>

#include <chrono>

#include "async/run.h"
#include "async/tests/stalling_resolver.h"
#include "longbridge/rest.h"

namespace kestrova::longbridge {
namespace {

using namespace std::chrono_literals;

TEST(LongbridgeStalledLookup, TheAuthorizedGetFailsAtItsLimit) {
  ASSERT_TRUE(async::testing::stalling_resolver_loaded()) << "the stalling resolver is not preloaded";
  HttpAccess access{verified_https_clients(), &async::steady_clock()};
  const auto started = std::chrono::steady_clock::now();
  auto reply = async::run_to_end(
      longbridge_authorized_get(access, "https://" + async::testing::stalling_host(60'000), "token", "/v1/asset/stock"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Longbridge account request failed");
  // The limit is 10 s; the lookup would have stalled 60 s. The check tells the two apart, whatever else the
  // machine is doing.
  EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace kestrova::longbridge

int main(int argc, char** argv) {
  return kestrova::async::testing::stalling_resolver_main(KESTROVA_STALLING_RESOLVER, argc, argv);
}
