/*
 * Checks that secrets protected with a stored key can be read back, and that everything else is
 * refused. A DataProtection takes a preferred and a fallback key store, and byte 4 of a blob
 * records the version of the store whose key protected it. The tests move from a store in memory
 * to the key file, the Secret Service and finally the user's own protection. The keyring tests
 * choose what to expect from environment variables, and those that redirect the bus or the data
 * folder put the old values back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <glib.h>

#include "platform/data_protection.h"

namespace kestrova::platform {
namespace {

// A key store in memory, with a switch that makes it stop answering.
class MemoryStore : public KeyStore {
 public:
  explicit MemoryStore(std::uint8_t version) : version_(version) {}
  std::string_view name() const override { return "memory"; }
  std::uint8_t version() const override { return version_; }
  // Keeps three outcomes apart: an error when the store does not answer, an empty optional when it
  // answers but holds no key, and the key itself.
  std::expected<std::optional<ProtectionKey>, std::string> load() override {
    ++loads;
    if (broken) return std::unexpected(std::string("not answering"));
    return key;
  }
  std::expected<ProtectionKey, std::string> create() override {
    if (broken) return std::unexpected(std::string("not answering"));
    ProtectionKey fresh{};
    // The key depends on the version alone, so two stores of one version create the same key. A
    // test that needs a foreign key has to plant it in the key member.
    fresh.fill(static_cast<std::uint8_t>(version_ * 7));
    key = fresh;
    return fresh;
  }
  std::optional<ProtectionKey> key;
  bool broken = false;
  int loads = 0;

 private:
  std::uint8_t version_;
};

TEST(DataProtection, RoundTripsAndLooksProtected) {
  DataProtection protection(std::make_unique<MemoryStore>(kSecretServiceVersion), nullptr);
  const std::string text = R"({"accessToken":"secret-token","user":{"id":"u1"}})";
  auto blob = protection.protect(text);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_TRUE(DataProtection::looks_protected(*blob));
  // The length is passed because the literal holds zero bytes, at which the string would otherwise
  // end after one byte.
  EXPECT_EQ(blob->substr(0, 5), std::string("\x01\x00\x00\x00\x01", 5));
  // The text is 49 bytes, so the blob has 5 + 12 + 49 + 16 = 82.
  EXPECT_EQ(blob->size(), 5 + 12 + text.size() + 16);
  EXPECT_EQ(blob->find("secret-token"), std::string::npos);
  EXPECT_EQ(protection.unprotect(*blob).value(), text);
  EXPECT_NE(protection.protect(text).value(), *blob);  // a fresh nonce every time
  EXPECT_EQ(protection.unprotect(protection.protect("").value()).value(), "");
  EXPECT_FALSE(DataProtection::looks_protected("{\"a\":1}"));
}

TEST(DataProtection, RefusesTamperedForeignAndShortBlobs) {
  DataProtection protection(std::make_unique<MemoryStore>(kSecretServiceVersion), nullptr);
  auto blob = protection.protect("payload").value();
  // The blob of "payload" is 5 + 12 + 7 + 16 = 40 bytes, so the last index is 39. The casts give
  // the list one element type, without which the loop would not compile.
  for (std::size_t index : {std::size_t(4), std::size_t(6), std::size_t(18), blob.size() - 1}) {
    std::string tampered = blob;
    tampered[index] ^= 0x01;
    EXPECT_FALSE(protection.unprotect(tampered)) << index;
  }
  // 20 bytes are fewer than the 33 that surround even an empty text.
  EXPECT_FALSE(protection.unprotect(blob.substr(0, 20)));
  auto other_store = std::make_unique<MemoryStore>(kSecretServiceVersion);
  ProtectionKey other{};
  // The store has the same version as the first but another key: bytes of 1 where the first
  // store's create() fills in 1 * 7 = 7. The version byte therefore matches, and the refusal has
  // to come from the key.
  other.fill(1);
  other_store->key = other;
  DataProtection other_user(std::move(other_store), nullptr);
  EXPECT_FALSE(other_user.unprotect(blob));
}

TEST(DataProtection, FallsBackWhenThePreferredStoreDoesNotAnswerAndReadsBoth) {
  auto preferred = std::make_unique<MemoryStore>(kSecretServiceVersion);
  auto* preferred_store = preferred.get();
  preferred_store->broken = true;
  auto fallback = std::make_unique<MemoryStore>(kKeyFileVersion);
  DataProtection protection(std::move(preferred), std::move(fallback));
  auto blob = protection.protect("text").value();
  // The cast makes both sides numbers, so a mismatch prints as digits and not as a control
  // character.
  EXPECT_EQ(static_cast<int>(blob[4]), kKeyFileVersion);
  EXPECT_EQ(protection.unprotect(blob).value(), "text");
  // Data of the preferred store is refused while it does not answer; nothing is made up.
  DataProtection writer(std::make_unique<MemoryStore>(kSecretServiceVersion), nullptr);
  EXPECT_FALSE(protection.unprotect(writer.protect("x").value()));
  // With no store at all, protect must fail and not hand the text back unprotected.
  DataProtection nothing(nullptr, nullptr);
  EXPECT_FALSE(nothing.protect("x"));
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. The folder is only named
    // here, not made, so the store has to create it itself.
    folder = std::filesystem::temp_directory_path() / ("kestrova-keyfile-" + std::to_string(::getpid())) / "protection";
    std::filesystem::remove_all(folder.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }
  std::filesystem::path folder;
};

TEST_F(KeyFile, CreatesAPrivateKeyOnceAndReusesIt) {
  auto store = key_file_store(folder);
  // A missing key file is not an error: load succeeds with an empty optional, which is what tells
  // a caller to create a key.
  EXPECT_FALSE(store->load().value().has_value());
  auto key = store->create().value();
  struct stat info {};
  // lstat looks at the entry itself, so a link at this name would show its own mode and not that
  // of its target.
  ASSERT_EQ(::lstat((folder / "data-protection.key").c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(store->load().value(), key);
  // A second creator never replaces the stored key.
  EXPECT_EQ(key_file_store(folder)->create().value(), key);

  DataProtection first(nullptr, key_file_store(folder));
  auto blob = first.protect("kept across restarts").value();
  // A second store on the same folder shares nothing with the first but the file, as after a
  // restart of the program.
  DataProtection second(nullptr, key_file_store(folder));
  EXPECT_EQ(second.unprotect(blob).value(), "kept across restarts");
}

TEST_F(KeyFile, RefusesAKeyFileOthersCanRead) {
  auto store = key_file_store(folder);
  store->create().value();
  ::chmod((folder / "data-protection.key").c_str(), 0644);
  EXPECT_FALSE(store->load());
  ::chmod((folder / "data-protection.key").c_str(), 0600);
  // The mode is back at 0600 by now, so the link is the only thing left for load to refuse.
  std::filesystem::rename(folder / "data-protection.key", folder / "real.key");
  std::filesystem::create_symlink(folder / "real.key", folder / "data-protection.key");
  EXPECT_FALSE(store->load());
}

// Runs against a real keyring on a private session bus (see CMakeLists.txt); elsewhere it checks
// that a missing Secret Service fails at once instead of hanging.
TEST(SecretService, StoresAndFindsTheKey) {
  auto store = secret_service_store(std::chrono::seconds(2));
  if (std::getenv("KESTROVA_EXPECT_SECRET_SERVICE") == nullptr) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied, because changing the variable may invalidate the pointer that getenv returned.
    std::string kept = saved ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-bus", 1);
    // An EXPECT lets the test go on after a failure, so the bus address is still restored below.
    EXPECT_FALSE(store->load());
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return;
  }
  auto before = store->load();
  ASSERT_TRUE(before) << before.error();
  // The outer * opens the expected, the inner one the optional. A key is created only if the
  // keyring has none, so a repeated run works with the key already there.
  ProtectionKey key = *before ? **before : store->create().value();
  // A new store object has to find the key in the keyring, as it cannot have it from the first
  // one.
  EXPECT_EQ(secret_service_store()->load().value(), key);
  DataProtection protection(secret_service_store(), nullptr);
  auto blob = protection.protect("in the keyring").value();
  EXPECT_EQ(static_cast<int>(blob[4]), kSecretServiceVersion);
  EXPECT_EQ(DataProtection(secret_service_store(), nullptr).unprotect(blob).value(), "in the keyring");
}

// Runs against a keyring that cannot answer (see CMakeLists.txt): one that was stopped, or one
// that has no unlocked keyring yet and would ask the user for a password. Every call ends within
// its time limit without a dialog, and neither then nor when an abandoned call ends does GLib
// report a fault.
int glib_complaints = 0;
// Counts a message, then passes it on to GLib's default writer, so that it still shows in the
// test's output.
GLogWriterOutput count_complaints(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) != 0) ++glib_complaints;
  return g_log_writer_default(level, fields, count, nullptr);
}

TEST(SecretService, AKeyringThatCannotAnswerIsLeftInTimeAndQuietly) {
  const char* state = std::getenv("KESTROVA_KEYRING_STATE");
  if (state == nullptr) GTEST_SKIP() << "needs a keyring that cannot answer";
  // GLib takes a writer function only once per process. This one stays in place for the tests that
  // follow, and no other test in the program may set its own.
  g_log_set_writer_func(count_complaints, nullptr, nullptr);
  // Any value other than "frozen" is taken as a service that answers but has no default keyring.
  const bool frozen = std::string_view(state) == "frozen";
  auto store = secret_service_store(std::chrono::milliseconds(1000));
  // The store's 1 s limit ends each call, not the bus's 25 s call time-out; the bound leaves room for
  // a loaded machine running a sanitizer build.
  constexpr auto kLeftInTime = std::chrono::seconds(15);
  // The second round shows that calls given up in the first neither delay the store nor change its
  // answers.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    auto loaded = store->load();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLeftInTime);
    if (frozen) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "Secret Service did not answer in time");
    } else {
      ASSERT_TRUE(loaded) << loaded.error();
      // Such a service can still say that it holds no key, so load succeeds and is empty. Only
      // create, which needs a keyring to write to, fails.
      EXPECT_EQ(*loaded, std::nullopt);
    }
    start = std::chrono::steady_clock::now();
    auto created = store->create();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLeftInTime);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), frozen ? "Secret Service did not answer in time" : "Secret Service has no default keyring");
  }
  // Abandoned calls end in the background; give them the time to.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(glib_complaints, 0);
}

}  // namespace
}  // namespace kestrova::platform

namespace kestrova::platform {
namespace {

// Without a Secret Service the user's protection keeps its key in the app-data folder.
TEST(UserDataProtection, FallsBackToTheKeyFileOfTheAppDataFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("kestrova-user-protection-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The optional tells an unset variable from an empty one, so that the end of the test can unset
  // it again.
  const std::optional<std::string> saved_data_home = data_home ? std::optional<std::string>(data_home) : std::nullopt;
  const std::optional<std::string> saved_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-bus", 1);
  // Both variables must be redirected before this call, or the key would be kept in the user's
  // real keyring or data folder.
  auto blob = user_data_protection().protect("secret");
  ASSERT_TRUE(blob) << blob.error();
  // The version byte shows that the key file's key was used and not one from a keyring.
  EXPECT_EQ(static_cast<int>((*blob)[4]), kKeyFileVersion);
  const auto key = root / "com.kestrova.desktop" / "protection" / "data-protection.key";
  struct stat info {};
  ASSERT_EQ(::lstat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(user_data_protection().unprotect(*blob).value(), "secret");
  std::filesystem::remove_all(root);
  if (saved_data_home) ::setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace kestrova::platform
