#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/single_instance.h"

namespace kestrova::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kestrova-si-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverItsArguments) {
  SingleInstance::Role role{};
  auto first = SingleInstance::acquire(folder, "com.kestrova.test", {"/a", {"prog"}}, &role);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<HandOver> received;
  (*first)->listen([&](HandOver hand_over) {
    std::lock_guard lock(mutex);
    received = std::move(hand_over);
    changed.notify_all();
  });

  auto second = SingleInstance::acquire(folder, "com.kestrova.test", {"/work dir", {"prog", "--background", "a|b"}}, &role);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(role, SingleInstance::Role::HandedOver);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return received.has_value(); }));
  EXPECT_EQ(received->working_directory, "/work dir");
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"prog", "--background", "a|b"}));
}

TEST_F(SingleInstanceTest, LockHeldWithoutListenerLetsTheLaunchGoOn) {
  SingleInstance::Role role{};
  auto first = SingleInstance::acquire(folder, "com.kestrova.test", {"/", {}}, &role);
  ASSERT_TRUE(first && *first);
  // The first instance never listens: a later launch cannot hand over.
  std::filesystem::remove(folder / "com.kestrova.test.sock");
  auto second = SingleInstance::acquire(folder, "com.kestrova.test", {"/", {}}, &role);
  ASSERT_TRUE(second);
  EXPECT_EQ(role, SingleInstance::Role::NoListener);
}

TEST_F(SingleInstanceTest, AReleasedLockAndStaleSocketAreTakenOver) {
  SingleInstance::Role role{};
  {
    auto first = SingleInstance::acquire(folder, "com.kestrova.test", {"/", {}}, &role);
    ASSERT_TRUE(first && *first);
  }
  std::ofstream(folder / "com.kestrova.test.sock") << "stale";
  auto again = SingleInstance::acquire(folder, "com.kestrova.test", {"/", {}}, &role);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST(SingleInstanceCodec, RefusesMalformedHandOvers) {
  for (std::string bad : {"", "[]", "{}", R"({"cwd":1,"args":[]})", R"({"cwd":"/","args":[1]})", "{\"cwd\":\"/\""})
    EXPECT_FALSE(SingleInstance::decode(bad).has_value()) << bad;
  auto good = SingleInstance::decode(SingleInstance::encode({"/x", {"a", "b"}}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->arguments.size(), 2u);
}

}  // namespace
}  // namespace kestrova::platform
