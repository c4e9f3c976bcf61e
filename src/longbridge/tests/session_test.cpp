/*
 * Checks the in-memory session slot and the small helpers around it. The slot tests each build
 * their own SessionSlot, so they share no state with other tests. They show that sessions go in
 * and come out as copies, and that one exception under the guard disables the slot for good. The
 * remaining tests cover the matching of reauthorization texts, the defaults and the unit of the
 * clock.
 */
#include "longbridge/session.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kestrova::longbridge {
namespace {

// Only the access token varies, which lets a test tell a replaced session from the first one.
LongbridgeSession sample(std::string access = "access-1") {
  return LongbridgeSession{access, "refresh-1", "Bearer", "10 11 6", "AAAAAAAAAAAAAAAAAAAAAA", 1'700'000'000};
}

TEST(LongbridgeSessionSlot, StartsEmptyStoresACopyAndClears) {
  SessionSlot slot;
  auto empty = slot.read();
  // The result has two levels: the outer one says whether the slot is usable, the inner one
  // whether a session is held. An empty slot is therefore a success.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  LongbridgeSession mine = sample();
  auto stored = slot.store(mine);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken, "access-1");
  // Both the caller's original and the copy returned by store are changed, and the read below must
  // show neither change.
  mine.accessToken = "changed afterwards";
  stored->refreshToken = "changed too";
  auto held = slot.read();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->accessToken, "access-1");
  EXPECT_EQ((*held)->refreshToken, "refresh-1");
  EXPECT_EQ((*held)->expiresAt, 1'700'000'000);

  // A reader's copy is its own.
  (*held)->scope = "mine";
  EXPECT_EQ((*slot.read())->scope, "10 11 6");

  // A second store replaces the held session without a clear in between.
  ASSERT_TRUE(slot.store(sample("access-2")));
  EXPECT_EQ((*slot.read())->accessToken, "access-2");
  ASSERT_TRUE(slot.clear());
  EXPECT_FALSE(*slot.read());
}

TEST(LongbridgeSessionSlot, AFaultInsideTheGuardLeavesTheSlotRefusingForGood) {
  SessionSlot slot;
  ASSERT_TRUE(slot.store(sample()));
  // The exception does not escape: guarded turns it into the unavailable error.
  auto failed = slot.guarded([](std::optional<LongbridgeSession>&) { throw std::runtime_error("fault"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSessionUnavailable);
  // The second round shows that neither the store nor the clear of the first one revived the slot.
  for (int i = 0; i < 2; ++i) {
    auto read = slot.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Longbridge in-memory session is unavailable");
    auto stored = slot.store(sample());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Longbridge in-memory session is unavailable");
    auto cleared = slot.clear();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "Longbridge in-memory session is unavailable");
  }
}

// Two rules apply: the short text must match as a whole, so an added full stop fails, while the
// scope sentence only has to be a prefix, so any ending is accepted.
TEST(LongbridgeSession, ReauthorizationTextsAreRecognisedExactly) {
  const std::string sentence = "Longbridge granted permissions differ from this build's approved trading scope";
  // The length is pinned because a case below cuts the sentence to 77 characters, one short of a
  // full match.
  ASSERT_EQ(sentence.size(), 78u);
  ASSERT_EQ(std::string(kReauthorizationRequired).size(), 44u);
  const std::pair<std::string, bool> cases[] = {
      {"Longbridge OAuth reauthorization is required", true},
      {sentence, true},
      {sentence + "; granted numeric scopes: 10,6", true},
      {sentence + "anything at all", true},
      {"Longbridge OAuth reauthorization is required.", false},
      {" Longbridge OAuth reauthorization is required", false},
      {"Error: " + sentence, false},
      {sentence.substr(0, 77), false},
      {"Longbridge OAuth token refresh failed", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(requires_longbridge_reauthorization(text), expected) << text;
  }
}

TEST(LongbridgeSession, DefaultsAndTheWallClock) {
  EXPECT_EQ(default_token_type(), "Bearer");
  const auto cloned = clone_longbridge_session(sample());
  EXPECT_EQ(cloned.accountId, "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(cloned.tokenType, "Bearer");
  const auto system = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(unix_now_seconds() - system), 60);  // seconds of the wall clock, not another clock or unit
}

}  // namespace
}  // namespace kestrova::longbridge
