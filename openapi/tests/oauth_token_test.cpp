// The token record: expiry, the exact reader and the byte-exact writer, the error texts, the file store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "openapi/oauth_token.h"

namespace kestrova::openapi {
namespace {

// A token counts as expiring when fewer than 300 seconds remain: at `now + 300` it is still good,
// at `now + 299` it is not. The past and zero cases matter because the times are unsigned: a plain
// `expires_at - now` would wrap to a huge number and make an old token look fresh.
TEST(OAuthToken, ExpiryBoundary) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    std::uint64_t expires_at;
    bool expiring;
  };
  for (auto c : {Case{now + 300, false}, Case{now + 301, false}, Case{now + 299, true}, Case{now, true},
                 Case{now - 1, true}, Case{0, true}}) {
    EXPECT_EQ(token_is_expiring(OAuthToken{"c", "a", std::nullopt, c.expires_at}, now), c.expiring) << c.expires_at;
  }
}

TEST(OAuthToken, ReaderTable) {
  struct Case {
    std::string text, expected;
  };
  auto show = [](const std::expected<OAuthToken, JsonDecodeError>& t) -> std::string {
    if (!t) return t.error().text();
    return t->client_id + "|" + t->access_token + "|" + t->refresh_token.value_or("<none>") + "|" + std::to_string(t->expires_at);
  };
  // Objects may leave out `refresh_token` and carry unknown keys, while the array form goes by
  // position and needs exactly four elements. The largest unsigned 64-bit number has to survive
  // unchanged, which rules out reading it through a double. Columns count from 1: in the three
  // wrong `expires_at` cases 49 characters precede the value, so the error names column 50.
  const std::vector<Case> cases = {
      {R"({"client_id":"c","access_token":"a","refresh_token":"r","expires_at":5})", "c|a|r|5"},
      {R"({"client_id":"c","access_token":"a","expires_at":5,"token_type":"bearer"})", "c|a|<none>|5"},
      {R"({"client_id":"c","access_token":"a","refresh_token":null,"expires_at":18446744073709551615})", "c|a|<none>|18446744073709551615"},
      {R"(["c","a",null,900])", "c|a|<none>|900"},
      {R"(["c","a",null])", "invalid length 3, expected struct OAuthToken with 4 elements at line 1 column 14"},
      {R"(["c","a",null,1,2])", "invalid length 5, expected struct OAuthToken with 4 elements at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `client_id` at line 1 column 2"},
      {R"({"client_id":"c","access_token":"a","expires_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {R"({"client_id":"c","access_token":"a","expires_at":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"({"client_id":"c","access_token":"a","expires_at":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 50"},
      {R"({"client_id":"c","client_id":"d","access_token":"a","expires_at":1})", "duplicate field `client_id` at line 1 column 30"},
      {R"({"client_id":"c","access_token":"a","expires_at":1} {})", "trailing characters at line 1 column 53"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(read_oauth_token(c.text)), c.expected) << c.text;
}

TEST(OAuthToken, WriterIsByteExactAndRoundTrips) {
  OAuthToken token{"c\"\\/", "a\b\t\n\f\r\x01\x1f é", std::nullopt, 42};
  EXPECT_EQ(write_oauth_token(token),
            "{\n  \"client_id\": \"c\\\"\\\\/\",\n  \"access_token\": \"a\\b\\t\\n\\f\\r\\u0001\\u001f é\",\n"
            "  \"refresh_token\": null,\n  \"expires_at\": 42\n}");
  EXPECT_EQ(read_oauth_token(write_oauth_token(token)).value(), token);
  // The other half of the round trip, with a refresh token present. JSON does not require 0x7f to
  // be escaped, and it has to come back unchanged.
  token.refresh_token = "r\x7f";
  EXPECT_EQ(read_oauth_token(write_oauth_token(token)).value(), token);
}

TEST(OAuthToken, ErrorTexts) {
  using namespace oauth_error;
  struct Case {
    OAuthError error;
    std::string text;
  };
  // The texts are compared whole, so a change of wording or punctuation fails here. Details are
  // inserted as given, and `Other` adds nothing around its text. The time-out carries no value:
  // its five minutes are fixed in the sentence.
  const std::vector<Case> cases = {
      {{HomeDirectoryUnavailable{}}, "cannot determine home directory"},
      {{ReadTokenFile{"/p", "No such file"}}, "failed to read token file /p: No such file"},
      {{ParseTokenFile{"/p", "x"}}, "failed to parse token file /p: x"},
      {{CreateDirectory{"/d", "e"}}, "failed to create directory /d: e"},
      {{SerializeToken{"e"}}, "failed to serialize token: e"},
      {{WriteTokenFile{"/p", "e"}}, "failed to write token file /p: e"},
      {{NoToken{}}, "no token available"},
      {{BindCallbackServer{60355, "Address in use"}}, "failed to bind callback server on port 60355: Address in use"},
      {{LocalAddress{}}, "failed to get local address"},
      {{CsrfMismatch{}}, "CSRF token mismatch"},
      {{CodeExchange{"Request failed"}}, "failed to exchange code for token: Request failed"},
      {{NoRefreshToken{}}, "no refresh token available"},
      {{TokenRefresh{"Server returned error response"}}, "failed to refresh token: Server returned error response"},
      {{AuthorizationFailed{"access_denied"}}, "OAuth authorization failed: access_denied"},
      {{CallbackChannelClosed{}}, "callback channel closed unexpectedly"},
      {{AuthorizationTimeout{}}, "authorization timeout - no response received within 5 minutes"},
      {{Other{"as is"}}, "as is"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth_error_display(c.error), c.text);
}

// Points HOME at a fresh folder for each test, so the store under test works there and not on the
// user's own tokens. The environment belongs to the whole process, so these tests cannot share it
// with others running in parallel threads.
class FileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("kestrova-token-store-" + std::to_string(::getpid()));
    // The name depends only on the process id, so anything left under it by an earlier run has to
    // go first.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    const char* old = std::getenv("HOME");
    // Copied into a string before HOME is changed, because the pointer from `getenv` may no longer
    // be valid after `setenv`.
    if (old) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(FileStore, SavesPrivatelyAndLoadsBack) {
  auto store = file_token_storage_new();
  // A missing file is an ordinary empty result. The folders do not exist yet either; the save
  // below has to create them.
  EXPECT_FALSE(store->load("client"));
  OAuthToken token{"client", "access", "refresh", 99};
  ASSERT_TRUE(store->save(token));
  auto folder = home_ / ".longbridge" / "openapi" / "tokens";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also holds. 0700 on the folder and 0600 on
  // the file leave access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "client").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store->load("client"), token);
  // Nothing but the token file is left in the folder (no temporary sibling).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  // The file's client id is not compared with the name asked for.
  std::ofstream(folder / "other") << R"({"client_id":"client","access_token":"x","expires_at":1})";
  EXPECT_EQ(store->load("other")->access_token, "x");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before `load` reads it. Content that does not parse gives the same empty result as a
  // missing file.
  std::ofstream(folder / "broken") << "{}";
  EXPECT_FALSE(store->load("broken"));
}

TEST_F(FileStore, RefusesClientIdsThatLeaveTheFolder) {
  auto store = file_token_storage_new();
  // The id becomes the file name, so `../escape` would land one level above `tokens` and an empty
  // id would name the folder itself. The backslash is refused too, although POSIX allows it in a
  // name.
  for (std::string id : {"../escape", "a/b", "..", "", "a\\b"}) {
    auto saved = store->save(OAuthToken{id, "a", std::nullopt, 1});
    ASSERT_FALSE(saved) << id;
    EXPECT_TRUE(saved.error().is<oauth_error::InvalidClientId>());
    EXPECT_FALSE(store->load(id));
  }
  // This is where `tokens/../escape` would have ended up, so it shows that the refusal came before
  // any write.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".longbridge" / "openapi" / "escape"));
}

// A regular file named `tokens` makes creating the directory fail. The error has to name that
// path; what follows the colon is not compared.
TEST_F(FileStore, AFileWhereTheFolderShouldBeFailsTheSave) {
  std::filesystem::create_directories(home_ / ".longbridge" / "openapi");
  std::ofstream(home_ / ".longbridge" / "openapi" / "tokens") << "x";
  auto saved = file_token_storage_new()->save(OAuthToken{"c", "a", std::nullopt, 1});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(oauth_error_display(saved.error()).starts_with("failed to create directory " + (home_ / ".longbridge" / "openapi" / "tokens").string() + ": "));
}

}  // namespace
}  // namespace kestrova::openapi
