#pragma once
// The process's Longbridge settings for tests against the broker double: build settings pointing at a
// test origin, a held session, and the wall clock at a Monday morning of the regular session.
#include <chrono>

#include <gtest/gtest.h>

#include "ibkr/rfc3339.h"
#include "longbridge/account.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"

namespace kestrova::longbridge::testing {

inline constexpr const char* kClientId = "0b1c2d3e-0000-4000-8000-000000000001";
inline constexpr const char* kAccountId = "acct-8842";

inline app::LongbridgeSession held_session(std::int64_t expires_at = 4'000'000'000) {
  return app::LongbridgeSession{"tok-A", "ref-A", "Bearer", "6 10 11", kAccountId, expires_at};
}

class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_hooks::set_build_settings(
        LongbridgeBuildSettings{kClientId, "6 10 11", "cn", "https://api.test", "https://api.test", ""});
    ASSERT_TRUE(store_longbridge_session(held_session()));
    const auto start = std::chrono::steady_clock::now();
    const records::Instant at = *ibkr::parse_rfc3339("2026-03-02T15:05:00Z");
    test_hooks::set_wall_time([start, at] {
      return at + std::chrono::duration_cast<records::Instant::duration>(std::chrono::steady_clock::now() - start);
    });
    test_hooks::set_rebalance_wait_divisor(20);
  }
  void TearDown() override {
    test_hooks::set_wall_clock({});
    test_hooks::set_wall_time({});
    test_hooks::set_rebalance_wait_divisor(1);
    (void)clear_longbridge_session();
    test_hooks::restore_build_settings();
  }
};

}  // namespace kestrova::longbridge::testing
