/*
 * Exercises the guards around a broker session: an operation lock shared by the whole process, a
 * lock per account, a file lease that keeps a second process off an account, and the rules for
 * client ids and account choice. The locks and the lease outlive a single test, so tests use
 * distinct account names where leftover state would matter. Contention is staged with real
 * threads, and for the lease with a forked child, so several tests depend on short sleeps.
 */
#include "ibkr/session_guards.h"

#include "app/broker_services.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a path that does not exist yet; the code under test has to create it. The process id in
// the name keeps parallel runs apart, and remove_all clears what an earlier run with the same id
// left.
std::filesystem::path fresh_folder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("kestrova-guards-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(folder);
  return folder;
}

TEST(OperationLock, ReleasePausesOneSecondBeforeTheNextTaker) {
  auto first = take_gateway_operation_lock();
  ASSERT_TRUE(first);
  std::atomic<bool> second_taken{false};
  Clock::time_point released_at;
  Clock::time_point taken_at;
  std::thread waiter([&] {
    auto second = take_gateway_operation_lock();
    taken_at = Clock::now();
    second_taken = true;
    ASSERT_TRUE(second);
    second->release();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_taken.load());  // the second operation waits for the first
  // Stamped before release(), so the measured gap includes the pause whichever side spends it. The
  // waiter writes taken_at without a lock, which is sound because it is read only after join().
  released_at = Clock::now();
  first->release();
  waiter.join();
  EXPECT_GE(taken_at - released_at, 1000ms);
}

TEST(OperationLock, AReadWhosePageIsGoneStopsWaitingWhileAnExecutionWaitsOn) {
  auto held = take_gateway_operation_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> page_gone{false};
  std::atomic<bool> read_ended{false};
  std::atomic<bool> execution_taken{false};
  // Optional because the result is produced inside the thread; it is read only after that thread
  // is joined.
  std::optional<std::expected<LockHolder, std::string>> read_lock;
  std::thread read([&] {
    read_lock.emplace(take_gateway_operation_lock([&] { return page_gone.load(); }));
    read_ended = true;
  });
  std::thread execution([&] {
    auto taken = take_gateway_operation_lock();
    execution_taken = true;
    ASSERT_TRUE(taken);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(read_ended.load());
  page_gone = true;
  // What ends the read's wait is its page being gone: the lock is still held.
  read.join();
  ASSERT_TRUE(read_lock.has_value());
  ASSERT_FALSE(*read_lock);
  EXPECT_EQ(read_lock->error(), app::kReadOfGonePage);
  // The execution passed no predicate, so the vanished page does not end its wait; only the
  // release below does.
  EXPECT_FALSE(execution_taken.load());
  held->release();
  execution.join();
  EXPECT_TRUE(execution_taken.load());
}

// The refusal outlasts the failed thread, so a new test that needs the operation lock belongs
// above this one.
TEST(OperationLock, AHolderThatFailsLeavesTheLockUnusable) {
  // An unexpected failure inside an operation ends its thread abnormally while it holds the lock.
  std::thread failing([] {
    try {
      auto held = take_gateway_operation_lock();
      ASSERT_TRUE(held);
      // Unwinding destroys the holder without a call to release(), and that is what marks the lock
      // as failed. The catch is needed because an exception leaving a thread function would
      // terminate the whole test program.
      throw std::runtime_error("injected failure");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  auto later = take_gateway_operation_lock();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Local IBKR Gateway operation lock is unavailable");
}

TEST(AccountExecutionLock, SameAccountWaitsOtherAccountsDoNot) {
  auto first = take_account_execution_lock("ibkr_a");
  ASSERT_TRUE(first);
  auto other = take_account_execution_lock("ibkr_b");
  ASSERT_TRUE(other);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto again = take_account_execution_lock("ibkr_a");
    // A refusal would also leave this false, so the check after join() is what proves the waiter
    // got the lock and was not turned away.
    taken = bool(again);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(taken.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(taken.load());
}

// Uses account names of its own, because the refused lock stays refused for later takers in this
// process.
TEST(AccountExecutionLock, PoisonedAccountLockRefusesOnlyThatAccount) {
  try {
    auto held = take_account_execution_lock("ibkr_poisoned");
    ASSERT_TRUE(held);
    throw std::runtime_error("injected failure");
  } catch (const std::runtime_error&) {
  }
  auto again = take_account_execution_lock("ibkr_poisoned");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Local account execution lock is unavailable");
  EXPECT_TRUE(take_account_execution_lock("ibkr_healthy"));
}

TEST(AccountLease, FileNameIsTheHashOfTheFingerprint) {
  EXPECT_EQ(lease_file_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.lock");
  EXPECT_EQ(lease_file_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.lock");
}

// Two pipes set the order: the child reports on ready once it has tried the lease, then blocks on
// done, still holding it, until the parent writes.
TEST(AccountLease, ASecondProcessIsRefusedEvenWhileTheFirstIsIdle) {
  const auto folder = fresh_folder("lease");
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // Forked before the parent takes this lease, so the child is the first owner and the parent the
  // one refused.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other copy of the program: takes the lease, says so, then idles until told to end.
    const bool taken = bool(take_account_lease_in("ibkr_shared", folder));
    // The outcome goes back as a byte, since a failed expectation in the child would not reach the
    // parent's test results. The child leaves through _exit so that it runs neither the remaining
    // tests nor the exit handlers.
    char byte = taken ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto refused = take_account_lease_in("ibkr_shared", folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This IBKR account is already owned by another Kestrova Desktop environment. Close the other app before "
            "automatic execution.");
  // Another account is free; and once the other process has ended, the lease can be taken.
  EXPECT_TRUE(take_account_lease_in("ibkr_other", folder));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Must follow waitpid: the lease is free only once the child has really ended.
  EXPECT_TRUE(take_account_lease_in("ibkr_shared", folder));
  // Held by this process from now on: taking it again does no file work.
  std::filesystem::remove_all(folder);
  // Success with the folder deleted and not recreated shows that the process remembers its leases,
  // even though the earlier result was not kept.
  EXPECT_TRUE(take_account_lease_in("ibkr_shared", folder));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// A regular file sits where a parent directory is needed, so creating the folder below it must
// fail. Only the start of the message is compared, as the rest depends on the system.
TEST(AccountLease, FolderThatCannotBeMadeHasItsOwnText) {
  const auto folder = fresh_folder("blocked");
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder.string()) << "a file where the folder should be"; }
  auto refused = take_account_lease_in("ibkr_x", folder / "below");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Unable to create local execution lock directory: ")) << refused.error();
  std::filesystem::remove(folder);
}

TEST(ConnectIbkr, FallbackClientIdRule) {
  // The id is 1000000 + (process id mod 1000) * 1000 + (counter mod 1000). Here 43210 gives 210,
  // so 1000000 + 210000 + 7 = 1210007. Results stay within 1000000 to 1999999.
  EXPECT_EQ(fallback_client_id(43210, 7), 1210007);
  EXPECT_EQ(fallback_client_id(43210, 8), 1210008);
  EXPECT_EQ(fallback_client_id(999, 1999), 1999999);
  EXPECT_EQ(fallback_client_id(1000, -1), 1000999);  // the non-negative remainder
  const std::int32_t a = next_connect_counter();
  EXPECT_EQ(next_connect_counter(), a + 1);
}

TEST(ConnectIbkr, BothAttemptsFailingNameBothIds) {
  // Nothing listens on port 1 of the loopback address.
  const auto started = Clock::now();
  auto failed = connect_ibkr("127.0.0.1:1", 17);
  ASSERT_FALSE(failed);
  // The lower bound shows that a pause separates the two attempts.
  EXPECT_GE(Clock::now() - started, 250ms);
  const std::string& text = failed.error();
  EXPECT_TRUE(text.starts_with("preferred client ID 17 failed: ")) << text;
  const auto fallback_at = text.find("; fallback client ID 1");
  ASSERT_NE(fallback_at, std::string::npos) << text;
  // Asking for the counter advances it, so one is subtracted to get the value the fallback attempt
  // used. This holds only while nothing else draws from the counter in between.
  const std::int32_t expected = fallback_client_id(::getpid(), next_connect_counter() - 1);
  EXPECT_NE(text.find("; fallback client ID " + std::to_string(expected) + " failed: "), std::string::npos) << text;
}

TEST(ConnectIbkr, AReadWhosePageIsGoneMakesNoSecondTry) {
  // The predicate is true from the start, yet the preferred id is still tried once; it only
  // prevents the second attempt.
  auto failed = connect_ibkr("127.0.0.1:1", 17, [] { return true; });
  ASSERT_FALSE(failed);
  const std::string& text = failed.error();
  EXPECT_TRUE(text.starts_with("preferred client ID 17 failed: ")) << text;
  EXPECT_EQ(text.find("fallback client ID"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(app::kReadOfGonePage)) << text;
}

TEST(ManagedAccount, Choice) {
  const std::vector<std::string> managed = {"DU111", "DU222 ", "U333"};
  struct Row {
    std::optional<std::string> requested;
    std::vector<std::string> managed;
    std::string expected;  // the account, or "error: …"
  };
  // No request picks the first managed account. A request must match an entry exactly, with no
  // trimming or change of case, and is refused instead of falling back to the first.
  const std::vector<Row> rows = {
      {std::nullopt, managed, "DU111"},
      {std::string(" \t\u3000"), managed, "DU111"},  // blank (Unicode white space) counts as none
      {std::string("U333"), managed, "U333"},
      {std::string("DU222 "), managed, "DU222 "},  // exact, trailing blank included
      {std::string("DU222"), managed, "error: Requested IBKR account is not in the managed accounts list"},
      {std::string("u333"), managed, "error: Requested IBKR account is not in the managed accounts list"},
      {std::string("U333"), {}, "error: Requested IBKR account is not in the managed accounts list"},
      {std::nullopt, {}, "error: IBKR Gateway returned no managed accounts"},
  };
  for (const auto& row : rows) {
    auto chosen = check_managed_account(row.managed, row.requested);
    // Folds both outcomes into one string, so a wrong account and an unexpected error show up in
    // the same comparison.
    EXPECT_EQ(chosen ? *chosen : "error: " + chosen.error(), row.expected) << row.requested.value_or("(none)");
  }
}

TEST(AccountIdentity, HashPaperAndAlias) {
  EXPECT_EQ(account_hash("DU1234567"), "ibkr_" + sha256_hex("DU1234567").substr(0, 24));
  // Five characters of prefix plus 24 hash digits. The hash takes the account text as given,
  // whereas the paper check below ignores surrounding blanks and case.
  EXPECT_EQ(account_hash("DU1234567").size(), 29u);
  EXPECT_NE(account_hash("DU1234567"), account_hash(" DU1234567"));  // not trimmed
  EXPECT_NE(account_hash("DU1234567"), account_hash("du1234567"));   // not re-cased
  EXPECT_TRUE(is_paper_account(" du123 "));
  EXPECT_TRUE(is_paper_account("DU"));
  EXPECT_FALSE(is_paper_account("D"));
  EXPECT_FALSE(is_paper_account(""));
  EXPECT_FALSE(is_paper_account("UDU123"));
  EXPECT_FALSE(is_paper_account("U1234567"));
  // The alias shows the last four characters, or the whole id when it is shorter, as with U1.
  EXPECT_EQ(account_alias("DU1234567"), "IBKR Paper ...4567");
  EXPECT_EQ(account_alias("U1"), "IBKR Live ...U1");
}

}  // namespace
}  // namespace kestrova::ibkr
