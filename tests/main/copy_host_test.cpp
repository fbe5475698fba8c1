// `copy_items_v2` through the headless host as the page drives it: its
// events with their keys in order, a question answered in the same run,
// pause, resume and cancel, "op-complete" before the reply, and a host
// killed while a file copy is paused, which leaves no name and no
// temporary behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/host_calls.h"
#include "main/host_process.h"
#include "main/host_session.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using CopySession = test::HostSession;

// Drives a file copy in a live headless host, sending calls and waiting for named events and
// replies as they come. Sources and destination live in one temporary folder built by the fixture,
// and copies made through copy_args share the operation id copy-h, by which the pause, answer,
// resume and cancel calls find them. The tests put an existing file in the destination to force a
// question, then use the pause acknowledgement as a fixed point at which the copy is known to
// stand still. What is left on disk is checked at the end.
json::Value copy_args(const std::vector<fs::path>& sources, const fs::path& into) {
  json::Value list = json::Value::array();
  for (const auto& path : sources) list.push_back(path.string());
  return {{"sources", list}, {"destination", into.string()}, {"opId", "copy-h"}};
}

// The headless host this test started (the only child of that name).
std::optional<pid_t> host_pid() {
  // Looks through the process table for a process with the right name whose parent is this test,
  // so hosts started by other test processes are not picked up.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat file, and a process may end during the
    // scan; both are skipped.
    if (!std::getline(stat, line)) continue;
    // The program name sits in parentheses and may itself contain spaces or a closing one, so the
    // fields after it are found from the last parenthesis.
    const std::size_t close = line.rfind(')');
    // Linux keeps at most 15 characters of a process name, and this one has exactly 15; a longer
    // name would appear cut off and never match.
    if (close == std::string::npos || line.find("(tarvex-headless)") == std::string::npos) continue;
    // Skips the parenthesis and the space, which leaves the state letter and then the parent's id.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

class CopyHost : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so both paths are ready to be created.
  CopyHost() {
    fs::create_directories(source_);
    fs::create_directories(destination_);
  }
  // Must stay above the two paths, because members are initialised in declaration order and both
  // paths are built from this one.
  test::TempDir dir_;
  fs::path source_ = dir_.path() / "source";
  fs::path destination_ = dir_.path() / "destination";
};

TEST_F(CopyHost, AQuestionIsAnsweredAndAPauseHeldInTheSameRunAndTheReplyComesLast) {
  // Only a.txt exists on both sides, so the copy asks one question and b.txt goes through without
  // one.
  write_file(source_ / "a.txt", "new");
  write_file(destination_ / "a.txt", "old");
  write_file(source_ / "b.txt", "bee");
  CopySession session;
  session.send(1, "copy_items_v2", copy_args({source_ / "a.txt", source_ / "b.txt"}, destination_));
  // The payload is compared as text, which fixes the order of its keys as well as their values.
  EXPECT_EQ(session.event("op-start"),
            R"({"op_id":"copy-h","operation":"copy","files_total":2,"bytes_total":0,"phase":"preparing"})");
  const std::string from = (source_ / "a.txt").string();
  EXPECT_EQ(session.event("op-prompt"),
            R"({"op_id":"copy-h","operation":"copy","item_name":")" + from +
                R"(","error":"Destination already contains an item with that name","choices":["replace","replace_all","skip","skip_all","abort"],"prompt_kind":"destination_exists","source_path":")" +
                from + R"(","reason_code":"destination_exists","destination_path":")" +
                (destination_ / "a.txt").string() + R"("})");
  // Sent while the question is still open. The pause is accepted at once, but the copy
  // acknowledges it only after the answer below lets it move on.
  session.send(2, "pause_operation", {{"opId", "copy-h"}});
  EXPECT_EQ(session.reply(2)["ok"], true);
  session.send(3, "respond_operation_prompt", {{"opId", "copy-h"}, {"choice", "replace"}});
  EXPECT_EQ(session.reply(3)["ok"], nullptr);
  EXPECT_EQ(session.event("operation-paused-ack"), R"("copy-h")");
  session.send(4, "resume_operation", {{"opId", "copy-h"}});
  EXPECT_EQ(session.reply(4)["ok"], true);

  const json::Value reply = session.reply(1);
  EXPECT_EQ(reply["ok"]["message"], "Copied 2 item(s)");
  const auto complete = session.seen(R"({"event":"op-complete")");
  const auto answered = session.seen(R"({"id":1,)");
  // Both positions must be present before they are dereferenced in the comparison.
  ASSERT_TRUE(complete && answered);
  EXPECT_LT(*complete, *answered);
  EXPECT_EQ(session.event("op-complete"),
            R"({"op_id":"copy-h","operation":"copy","success":true,"files_count":2,"files_failed":0,"partial_success":false,"error":null,"user_cancelled":false})");
  EXPECT_EQ(read_file(destination_ / "a.txt"), "new");
  EXPECT_EQ(read_file(destination_ / "b.txt"), "bee");

  // Two copies without an id, sent together, get different ids.
  session.send(5, "copy_items_v2", {{"sources", json::Value::array()}, {"destination", destination_.string()}});
  session.send(6, "copy_items_v2", {{"sources", json::Value::array()}, {"destination", destination_.string()}});
  // Takes the next two start events in whichever order they come; the check needs only that their
  // ids differ.
  const json::Value first = json::Value::parse(session.event("op-start"));
  const json::Value second = json::Value::parse(session.event("op-start"));
  EXPECT_NE(first["op_id"], second["op_id"]);
  // Waits for both copies to be answered, since the session's end kills the host.
  session.reply(5);
  session.reply(6);
}

TEST_F(CopyHost, ACancelWhilePausedEndsTheCopyWithNothingWritten) {
  write_file(source_ / "a.txt", "new");
  write_file(destination_ / "a.txt", "old");
  CopySession session;
  session.send(1, "copy_items_v2", copy_args({source_ / "a.txt"}, destination_));
  session.event("op-prompt");
  session.send(2, "pause_operation", {{"opId", "copy-h"}});
  session.send(3, "respond_operation_prompt", {{"opId", "copy-h"}, {"choice", "replace"}});
  // Without this wait the cancel could arrive before the copy has paused, and a different path
  // would be tested.
  session.event("operation-paused-ack");
  session.send(4, "cancel_operation", {{"opId", "copy-h"}});
  const json::Value reply = session.reply(1);
  // A cancelled copy is still an "ok" reply, marked by its message and the user_cancelled flag.
  EXPECT_EQ(reply["ok"]["message"], "Operation cancelled by user");
  EXPECT_EQ(reply["ok"]["user_cancelled"], true);
  EXPECT_EQ(read_file(destination_ / "a.txt"), "old");
  // The full listing also rules out a leftover temporary, which checking the content of a.txt
  // would not show.
  EXPECT_EQ(test::names_in(destination_), std::vector<std::string>{"a.txt"});
}

TEST_F(CopyHost, AHostKilledWhileAFileCopyIsPausedLeavesNoNameAndNoTemporary) {
  // 24 << 20 is 25,165,824 bytes, or 24 MiB, so that the pause can take hold inside the file's
  // data.
  write_file(source_ / "big.bin", std::string(24U << 20, 'z'));
  write_file(destination_ / "big.bin", "old");
  {
    CopySession session;
    session.send(1, "copy_items_v2", copy_args({source_ / "big.bin"}, destination_));
    session.event("op-prompt");
    session.send(2, "pause_operation", {{"opId", "copy-h"}});
    session.send(3, "respond_operation_prompt", {{"opId", "copy-h"}, {"choice", "replace"}});
    session.event("operation-paused-ack");
    // The copy waits inside the file, its unnamed file open in the destination.
    const auto pid = host_pid();
    // The dereference below needs a value, so the test stops if the host was not found.
    ASSERT_TRUE(pid);
    bool unnamed_open = false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
      // A descriptor may close between listing and reading; with an error code the link then reads
      // as empty instead of throwing.
      std::error_code error;
      const std::string target = fs::read_symlink(fd.path(), error).string();
      // Linux shows an open file that has no name as a path ending in "(deleted)", so this finds
      // the half-written copy inside the destination.
      if (target.starts_with(destination_.string()) && target.ends_with("(deleted)")) unnamed_open = true;
    }
    EXPECT_TRUE(unnamed_open);
  }  // the session's end kills the host with SIGKILL
  // The kernel frees an unnamed file once its last descriptor closes, so even a killed host leaves
  // just the old file with its old content.
  EXPECT_EQ(test::names_in(destination_), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(read_file(destination_ / "big.bin"), "old");
}

}  // namespace
}  // namespace tx
