/*
 * Checks how the processes that hold a file are found, described and judged fit to be ended. The
 * fixture tests run the search against forked children with real holds and compare the records and
 * tokens it returns. The remaining tests feed made-up facts and sample lines to the functions that
 * build tokens, give the reason a process may not be ended, and read process, cgroup and lock
 * texts. The last ones follow the holders into the message for a failed copy, where their names
 * and process ids appear only for errors that mean the file is in use.
 */
#include "fileops/locking_processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "fileops/locking_process_holder.h"
#include "fileops/shell_error_text.h"
#include "platform/file_handle.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

using test::Hold;
using test::HolderProcess;

class LockingProcesses : public ::testing::Test {
 protected:
  LockingProcesses() { test::write_file(file_, "content"); }

  test::TempDir temp_;
  std::string file_ = (temp_.path() / "item.txt").string();
  // The children are forked without an exec, so they run this same image, and a holder's
  // executable path can be compared with it.
  std::string image_ = std::filesystem::read_symlink("/proc/self/exe").string();
};

TEST_F(LockingProcesses, AChildHoldingTheFileIsNamedAndMayBeEnded) {
  for (const Hold hold : {Hold::WriteOpen, Hold::ExclusiveFlock, Hold::RecordLock,
                          Hold::OpenFileLock, Hold::SharedWritableMap}) {
    // Lives for one round only: its destructor kills and reaps the child, so the next round finds
    // a single holder again.
    HolderProcess holder(file_, hold);
    const auto found = find_locking_processes("op-1", file_);
    ASSERT_EQ(found.size(), 1u) << test::hold_name(hold);
    const records::LockingProcess& record = found[0].record;
    // The name is the one the child gave itself after the fork, not the file name of its image.
    EXPECT_EQ(record.name, "tx-holder");
    EXPECT_EQ(record.pid, static_cast<std::uint32_t>(holder.pid()));
    EXPECT_EQ(record.executable_path, image_);
    EXPECT_TRUE(record.can_terminate) << record.termination_block_reason.value_or("");
    EXPECT_EQ(record.termination_block_reason, std::nullopt);
    // The token can be worked out again from the operation, the path and the process's own facts.
    // The start time is part of it, so a later process that gets the same pid does not match an
    // old token.
    EXPECT_EQ(record.token, make_locker_token("op-1", file_, record.pid, found[0].start_time,
                                              record.executable_path));
  }
}

TEST_F(LockingProcesses, TokensAreStablePerOperationAndDifferBetweenThem) {
  HolderProcess holder(file_, Hold::WriteOpen);
  const auto first = list_locking_processes("op-1", file_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::regex_match(first[0].token, std::regex("locker-[0-9a-f]{32}"))) << first[0].token;
  // Whole records are compared, so a second listing of an unchanged holder must agree in its other
  // fields too, not just in the token.
  EXPECT_EQ(list_locking_processes("op-1", file_), first);
  // Same file and same process: the operation id alone makes the tokens differ, so a token listed
  // for one operation does not fit another.
  EXPECT_NE(list_locking_processes("op-2", file_).at(0).token, first[0].token);
  EXPECT_NE(list_locking_processes(kDiagnosticOperationId, file_).at(0).token, first[0].token);
}

TEST_F(LockingProcesses, ReadersHoldNothingAndMissingItemsHaveNoHolders) {
  HolderProcess reader(file_, Hold::ReadOpen);
  EXPECT_TRUE(find_locking_processes("op", file_).empty());
  // A path that does not exist gives an empty list, not an error.
  EXPECT_TRUE(find_locking_processes("op", file_ + ".missing").empty());
}

TEST_F(LockingProcesses, ThisProcessIsListedButNeverOffered) {
  // Held by the test itself, with no child. The in-use probe leaves out this process's own opens,
  // while the listing includes them and marks them as not to be ended.
  const platform::FileHandle writer(::open(file_.c_str(), O_WRONLY | O_CLOEXEC));
  const auto found = list_locking_processes("op", file_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(found[0].can_terminate);
  EXPECT_EQ(found[0].termination_block_reason, "Tarvex and system processes cannot be ended");
}

// Fixed values pin the way tokens are derived, so a change to the order or form of the inputs
// shows here. The second call leaves out the image and the third changes the operation; both must
// give another token.
TEST(LockerToken, BindsOperationPathProcessAndImage) {
  EXPECT_EQ(make_locker_token("op-1", "/data/a.txt", 4242, 123456789, "/usr/bin/editor"),
            "locker-f26e82abb500ec58dbf82cbb8d5ef747");
  EXPECT_EQ(make_locker_token("op-1", "/data/a.txt", 4242, 123456789, std::nullopt),
            "locker-115a11283542d800125bb48f0ac77257");
  EXPECT_EQ(make_locker_token("diagnostic", "/data/a.txt", 4242, 123456789, "/usr/bin/editor"),
            "locker-3f95ef750677c26b1292f5d5dc477a69");
}

// Several rows break more than one rule at once, which fixes the order of the checks. "gone" is
// also pid 1, yet reports unreadable details; "service" has no start time, yet reports the
// service; "other session" also has another owner, yet reports the session.
TEST(TerminationBlockReason, TheFirstReasonThatAppliesWins) {
  const ProcessFacts own{.pid = 500,
                         .stat_readable = true,
                         .start_time = 10,
                         .system_unit = std::nullopt,
                         .login_session = "session-2.scope",
                         .effective_uid = 1000};
  // The process that may be ended: same session and user as `own`, and a start time of 77 that
  // matches the listed one. The other rows are changes to it.
  const ProcessFacts editor{.pid = 700,
                            .stat_readable = true,
                            .start_time = 77,
                            .login_session = "session-2.scope",
                            .effective_uid = 1000};
  // Changes a copy, so a row cannot affect the ones after it.
  auto with = [&](auto change) {
    ProcessFacts facts = editor;
    change(facts);
    return facts;
  };
  const struct {
    std::string label;
    ProcessFacts process;
    // The start time noted when the process was listed. It is compared with the present one: 77
    // against 76 means the pid now belongs to another process, and an absent value leaves the
    // identity unproven.
    std::optional<std::uint64_t> listed_start;
    std::optional<std::string> reason;
  } cases[] = {
      {"may be ended", editor, 77, std::nullopt},
      {"gone", with([](auto& f) { f.stat_readable = false; f.pid = 1; }), 77,
       "Process details are not accessible"},
      {"init", with([](auto& f) { f.pid = 1; }), 77, "Tarvex and system processes cannot be ended"},
      {"kernel thread", with([](auto& f) { f.kernel_thread = true; }), 77,
       "Tarvex and system processes cannot be ended"},
      {"own", with([](auto& f) { f.pid = 500; f.effective_uid = 0; }), 77,
       "Tarvex and system processes cannot be ended"},
      {"service", with([](auto& f) { f.system_unit = "cron.service"; f.start_time.reset(); }), 77,
       "Windows services cannot be ended from this dialog"},
      {"no start time", with([](auto& f) { f.start_time.reset(); }), 77,
       "Process identity could not be verified"},
      {"not seen starting", editor, std::nullopt, "Process identity could not be verified"},
      {"replaced", editor, 76, "Process identity changed; refresh the blocker list"},
      {"other session", with([](auto& f) { f.login_session = "session-9.scope"; f.effective_uid = 0; }),
       77, "Processes in another Windows session cannot be ended"},
      {"no session of its own", with([](auto& f) { f.login_session.reset(); }), 77, std::nullopt},
      {"owner unknown", with([](auto& f) { f.effective_uid.reset(); }), 77,
       "Process owner could not be verified"},
      {"other user", with([](auto& f) { f.effective_uid = 0; }), 77,
       "Processes owned by another Windows user cannot be ended"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(termination_block_reason(row.process, row.listed_start, own, 1000), row.reason)
        << row.label;
  }
  // A service in this process's own unit is not "another" service.
  ProcessFacts own_service = own;
  // Both sides carry the same unit name, so the service rule does not apply and the remaining
  // checks find nothing against the editor.
  own_service.system_unit = "tarvex.service";
  EXPECT_EQ(termination_block_reason(with([](auto& f) { f.system_unit = "tarvex.service"; }), 77,
                                     own_service, 1000),
            std::nullopt);
}

TEST(ProcTexts, StatCgroupAndLockLinesAreReadByTheirFields) {
  // The name may hold blanks and parentheses; the last ")" ends it.
  const std::string stat =
      "4242 (a) (b c)) S 1 4242 4242 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 987654 1000 50";
  // The name here is "a) (b c)". Cutting at the first ")" would shift the fields that follow, and
  // the flags (field 9) and start time (field 22) would be read from the wrong places.
  const auto fields = parse_process_stat(stat);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->start_time, 987654u);
  EXPECT_EQ(fields->flags, 4194560u);
  // Without a closing parenthesis there is no telling where the name ends, so nothing is returned.
  EXPECT_FALSE(parse_process_stat("4242 (cut"));

  const std::string v2 = "0::/system.slice/cron.service\n";
  // Two hierarchies in one text: the first line says nothing useful and the session stands in the
  // systemd line, so reading the first line alone would miss it.
  const std::string hybrid = "12:cpu:/\n1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n";
  // The path ends in a scope, but one under the user's service manager, which is not a login
  // session.
  const std::string user_manager = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n";
  EXPECT_EQ(system_unit_of_cgroup(v2), "cron.service");
  EXPECT_EQ(system_unit_of_cgroup(hybrid), std::nullopt);
  EXPECT_EQ(login_session_of_cgroup(hybrid), "session-3.scope");
  EXPECT_EQ(login_session_of_cgroup(user_manager), std::nullopt);
  // A slice with no unit below it names no service.
  EXPECT_EQ(system_unit_of_cgroup("0::/system.slice\n"), std::nullopt);

  // Lock lines give the device numbers in hexadecimal and the inode in decimal, so this object
  // appears as 103:2a:131090.
  const FileObjectId object{::makedev(0x103, 0x2a), 131090};
  const struct {
    std::string line;
    std::optional<pid_t> holder;
  } locks[] = {
      {"1: POSIX  ADVISORY  WRITE 1234 103:2a:131090 0 EOF", 1234},
      {"2: FLOCK  ADVISORY  READ 77 103:2a:131090 0 EOF", 77},
      {"3: OFDLCK ADVISORY  WRITE -1 103:2a:131090 0 EOF", std::nullopt},
      {"4: -> FLOCK  ADVISORY  WRITE 88 103:2a:131090 0 EOF", std::nullopt},
      {"5: LEASE  ACTIVE    READ 99 103:2a:131090 0 EOF", std::nullopt},
      {"6: POSIX  ADVISORY  WRITE 1234 103:2a:131091 0 EOF", std::nullopt},
      {"7: POSIX  ADVISORY  WRITE 1234 103:2b:131090 0 EOF", std::nullopt},
  };
  // A holder is returned only for a granted lock on exactly this object that names its process.
  // The -1 of an OFDLCK line names none, "->" marks a waiter, a lease is not counted, and the last
  // two lines differ by one in the inode or the minor number.
  for (const auto& row : locks) EXPECT_EQ(lock_line_holder(row.line, object), row.holder) << row.line;
}

// The phrase may stand anywhere in the text and in capitals, and an empty text does not match.
TEST(InUseErrorText, NamesTheHeldItemInAnyLetterCase) {
  EXPECT_TRUE(is_in_use_error_text("Item is in use by another program"));
  EXPECT_TRUE(is_in_use_error_text("Source item is in use by another program"));
  EXPECT_TRUE(is_in_use_error_text("The process cannot access the file: SHARING VIOLATION"));
  EXPECT_FALSE(is_in_use_error_text(""));
  EXPECT_FALSE(is_in_use_error_text("Access denied"));
}

TEST_F(LockingProcesses, ACopyFailureInUseNamesEachHolderOnce) {
  const std::string destination = (temp_.path() / "same-file.txt").string();
  // Both paths now lead to the same file, so each child holds the source and the destination alike
  // and must still be named once.
  std::filesystem::create_hard_link(file_, destination);
  HolderProcess first(file_, Hold::WriteOpen);
  HolderProcess second(file_, Hold::SharedFlock);
  // Holders are listed by rising pid, whichever child started first.
  const pid_t low = std::min(first.pid(), second.pid());
  const pid_t high = std::max(first.pid(), second.pid());
  const std::string held = fmt::format(
      "Item is in use by another program\n\nUsed by: tx-holder (PID {}), tx-holder (PID {})", low, high);
  EXPECT_EQ(describe_copy_failure(file_, destination, 0x80070020), held);
  // An error kind and an errno lead to the same text as the numeric code above.
  EXPECT_EQ(describe_copy_failure(file_, destination, Error::of_kind(ErrorKind::InUse)), held);
  EXPECT_EQ(describe_copy_failure(file_, destination, Error::from_errno(ETXTBSY)), held);
  // This code speaks of the source, and its holders are named although the destination does not
  // exist.
  EXPECT_TRUE(describe_copy_failure(file_, "/nonexistent", 0x80270027)
                  .starts_with("Source item is in use by another program\n\nUsed by: tx-holder"));
  // Other codes name no process.
  EXPECT_EQ(describe_copy_failure(file_, destination, 0x80070005), "Access denied");
  EXPECT_EQ(describe_copy_failure(file_, destination, Error::from_errno(ENOSPC)),
            "No space left on device (os error 28)");
}

TEST_F(LockingProcesses, CopyFailureTextsWithoutHoldersOrForLinks) {
  const std::string link = (temp_.path() / "link").string();
  // The target is relative to the link's own folder, so it leads to file_.
  std::filesystem::create_symlink("item.txt", link);
  // With no holder found the sentence stands alone, without a "Used by" part.
  EXPECT_EQ(describe_copy_failure(file_, link, 0x80070020), "Item is in use by another program");
  // The text about links depends on the source being one. With the link as the destination, or
  // with a source that does not exist, the same code gives the general text.
  EXPECT_EQ(describe_copy_failure(link, file_, 0x80070522),
            "This item is a symbolic link. Administrator rights are required to recreate it at the "
            "destination.");
  EXPECT_EQ(describe_copy_failure(file_, link, 0x80070522),
            "Administrator rights are required for this operation");
  EXPECT_EQ(describe_copy_failure("/nonexistent", link, 0x80070522),
            "Administrator rights are required for this operation");
}

}  // namespace
}  // namespace tx::fileops
