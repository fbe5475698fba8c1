// `move_items_v2` and `duplicate_item_v2` through the headless host as the
// page drives them: their events in order, a failed source asked about and
// answered retry, skip or abort, pause and cancel, a new name refused before
// anything starts, and a host killed during a move across file systems,
// which leaves every file whole at its source or its destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/host_session.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fs = std::filesystem;
using test::HostSession;
using test::read_file;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

json::Value move_args(const std::vector<fs::path>& sources, const fs::path& into) {
  json::Value list = json::Value::array();
  for (const auto& path : sources) list.push_back(path.string());
  return {{"sources", list}, {"destination", into.string()}, {"opId", "move-h"}};
}

class MoveHost : public ::testing::Test {
 protected:
  MoveHost() { fs::create_directories(out_); }
  test::TempDir dir_;
  fs::path in_ = dir_.path() / "in";
  fs::path out_ = dir_.path() / "out";
};

TEST_F(MoveHost, AMoveReportsItsStepsAsksAboutAClashAndMovesTheRest) {
  put(in_ / "a.txt", "a");
  put(in_ / "b.txt", "b");
  fs::create_directories(out_ / "a.txt");
  HostSession session;
  session.send(1, "move_items_v2", move_args({in_ / "a.txt", in_ / "b.txt"}, out_));
  EXPECT_EQ(session.event("op-start"),
            R"({"op_id":"move-h","operation":"move","files_total":2,"bytes_total":0,"phase":"preparing"})");
  EXPECT_EQ(session.event("op-progress"),
            R"({"op_id":"move-h","operation":"move","current_file":"Preparing...","files_completed":0,"files_total":2,"bytes_copied":0,"bytes_total":2,"phase":"executing"})");
  EXPECT_EQ(session.event("op-prompt"),
            R"({"op_id":"move-h","operation":"move","item_name":"a.txt","error":"Destination already contains an item with that name","choices":["retry","skip","skip_all","abort"]})");
  session.send(2, "respond_operation_prompt", {{"opId", "move-h"}, {"choice", "skip"}});
  const json::Value reply = session.reply(1);
  EXPECT_EQ(reply["ok"]["message"],
            "Move completed with 1 failure after processing 1 item(s): a.txt: Destination already contains an item with that name");
  EXPECT_EQ(reply["ok"]["completed_sources"], json::Value::array({(in_ / "b.txt").string()}));
  EXPECT_EQ(session.event("op-complete"),
            R"({"op_id":"move-h","operation":"move","success":false,"files_count":1,"files_failed":1,"partial_success":true,"error":"Move completed with 1 failure after processing 1 item(s): a.txt: Destination already contains an item with that name","user_cancelled":false})");
  EXPECT_LT(*session.seen(R"({"event":"op-complete")"), *session.seen(R"({"id":1,)"));
  EXPECT_EQ(read_file(out_ / "b.txt"), "b");
  EXPECT_TRUE(fs::exists(in_ / "a.txt"));

  // Retry after the clash is gone moves it; abort ends the move as stopped.
  session.send(3, "move_items_v2", move_args({in_ / "a.txt"}, out_));
  session.event("op-prompt");
  fs::remove(out_ / "a.txt");
  session.send(4, "respond_operation_prompt", {{"opId", "move-h"}, {"choice", "retry"}});
  EXPECT_EQ(session.reply(3)["ok"]["message"], "Moved 1 item(s)");
  put(in_ / "c.txt", "c");
  fs::create_directories(out_ / "c.txt");
  session.send(5, "move_items_v2", move_args({in_ / "c.txt"}, out_));
  session.event("op-prompt");
  session.send(6, "respond_operation_prompt", {{"opId", "move-h"}, {"choice", "abort"}});
  EXPECT_EQ(session.reply(5)["ok"]["user_cancelled"], true);
}

TEST_F(MoveHost, APausedMoveHoldsAndACancelEndsIt) {
  put(in_ / "a.txt", "a");
  fs::create_directories(out_ / "a.txt");
  HostSession session;
  session.send(1, "move_items_v2", move_args({in_ / "a.txt"}, out_));
  session.event("op-prompt");
  fs::remove(out_ / "a.txt");
  session.send(2, "pause_operation", {{"opId", "move-h"}});
  session.send(3, "respond_operation_prompt", {{"opId", "move-h"}, {"choice", "retry"}});
  EXPECT_EQ(session.event("operation-paused-ack"), R"("move-h")");
  session.send(4, "cancel_operation", {{"opId", "move-h"}});
  const json::Value reply = session.reply(1);
  EXPECT_EQ(reply["ok"]["message"], "Operation cancelled by user");
  EXPECT_EQ(read_file(in_ / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(out_ / "a.txt"));
}

TEST_F(MoveHost, ADuplicateReportsItsStepsAndARefusedNameStartsNothing) {
  put(in_ / "a.txt", "abc");
  HostSession session;
  session.send(1, "duplicate_item_v2", {{"source", (in_ / "a.txt").string()}, {"newName", "a/b"}});
  EXPECT_EQ(session.reply(1)["err"], "Invalid new name: a/b");
  session.send(2, "duplicate_item_v2",
               {{"source", (in_ / "a.txt").string()}, {"newName", "b\\c:d.txt"}, {"opId", "dup-h"}});
  EXPECT_EQ(session.event("op-start"),
            R"({"op_id":"dup-h","operation":"duplicate","files_total":1,"bytes_total":0,"phase":"preparing"})");
  EXPECT_EQ(session.event("op-progress"),
            R"({"op_id":"dup-h","operation":"duplicate","current_file":"Preparing...","files_completed":0,"files_total":1,"bytes_copied":0,"bytes_total":3,"phase":"executing"})");
  const json::Value reply = session.reply(2);
  EXPECT_EQ(reply["ok"]["message"], "Duplicated 1 item");
  EXPECT_EQ(reply["ok"]["completed_sources"], nullptr);
  EXPECT_EQ(read_file(in_ / "b\\c:d.txt"), "abc");
  EXPECT_FALSE(session.seen(R"({"event":"op-start","payload":{"op_id":"duplicate-)"));
}

// Each file's content names it, so a file cut short shows.
std::string content_of(int n) { return std::string(2U << 20, static_cast<char>('A' + n)); }

// Where each file is whole; "" when every file is whole in one place at least
// and nothing under a file's own name is cut short.
std::string files_whole(const fs::path& from, const fs::path& to, int count) {
  std::string wrong;
  for (int n = 0; n < count; ++n) {
    const std::string name = "f" + std::to_string(n);
    const std::string content = content_of(n);
    const bool at_source = fs::exists(from / name) && read_file(from / name) == content;
    const bool at_destination = fs::exists(to / name) && read_file(to / name) == content;
    if (!at_source && !at_destination) wrong += name + " lost; ";
    if (fs::exists(to / name) && !at_destination) wrong += name + " cut short; ";
  }
  return wrong;
}

// Moves `sources` into `into` and kills the host (the session ends) while
// the move is held: the pause is asked while the move waits on its question
// about "clash" (a source whose name the destination holds as a folder),
// the question is answered skip, and the move pauses at its next file
// before writing a byte of it. What went wrong on the way; "" if nothing.
std::string kill_when_paused_after_clash(const std::vector<fs::path>& sources, const fs::path& into) {
  HostSession session;
  session.send(1, "move_items_v2", move_args(sources, into));
  const std::string prompt = session.event("op-prompt");
  if (prompt.find(R"("item_name":"clash")") == std::string::npos) return "asked about " + prompt + "; ";
  session.send(2, "pause_operation", {{"opId", "move-h"}});
  if (session.reply(2)["ok"] != true) return "the pause was refused; ";
  session.send(3, "respond_operation_prompt", {{"opId", "move-h"}, {"choice", "skip"}});
  session.event("operation-paused-ack");
  if (session.seen(R"({"id":1,)")) return "the move ended before its pause; ";
  return "";
}

// Temporaries left in `folder` (".tx-" names), where files are staged.
std::string temporaries_in(const fs::path& folder) {
  std::string wrong;
  if (!fs::exists(folder)) return wrong;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".tx-")) wrong += "temporary left; ";
  }
  return wrong;
}

// Killed while paused before the first byte of the first file, and while
// paused midway (half the files moved, the next one's unnamed file made).
TEST_F(MoveHost, AHostKilledDuringAMoveAcrossFileSystemsLosesNoFile) {
  constexpr int kFiles = 8;
  const auto answer = test::in_private_mounts([&]() -> std::string {
    fs::create_directories(in_);
    if (!test::mount_tmpfs(in_, false, "40m") || !test::mount_tmpfs(out_, false, "40m")) return "";
    for (int n = 0; n < kFiles; ++n) put(in_ / "set" / ("f" + std::to_string(n)), content_of(n));
    put(in_ / "clash", "c");
    fs::create_directories(out_ / "set" / "clash");
    std::vector<fs::path> files;
    for (int n = 0; n < kFiles; ++n) files.push_back(in_ / "set" / ("f" + std::to_string(n)));
    const auto moved = [&](int count) {
      std::string wrong;
      for (int n = 0; n < kFiles; ++n) {
        if (fs::exists(out_ / "set" / ("f" + std::to_string(n))) != (n < count)) {
          wrong += "f" + std::to_string(n) + (n < count ? " not moved; " : " moved past the pause; ");
        }
      }
      return wrong;
    };

    std::vector<fs::path> sources{in_ / "clash"};
    sources.insert(sources.end(), files.begin(), files.end());
    std::string wrong = kill_when_paused_after_clash(sources, out_ / "set");
    wrong += files_whole(in_ / "set", out_ / "set", kFiles) + moved(0) + temporaries_in(out_);

    sources.assign(files.begin(), files.begin() + kFiles / 2);
    sources.push_back(in_ / "clash");
    sources.insert(sources.end(), files.begin() + kFiles / 2, files.end());
    wrong += kill_when_paused_after_clash(sources, out_ / "set");
    wrong += files_whole(in_ / "set", out_ / "set", kFiles) + moved(kFiles / 2) + temporaries_in(out_);

    HostSession session;
    session.send(1, "move_items_v2", move_args({in_ / "set"}, out_));
    if (session.reply(1)["ok"]["success"] != true) wrong += "the last move failed; ";
    wrong += files_whole(in_ / "set", out_ / "set", kFiles);
    if (fs::exists(in_ / "set")) wrong += "source left; ";
    return wrong;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*answer, "");
}

// Small files go in batches: written unnamed, flushed together, then named,
// and only then are their sources removed. Kills land inside the first
// batch, paused at its first file, and after a folder's batches, paused at
// the next folder's first file.
TEST_F(MoveHost, AHostKilledDuringABatchedMoveLosesNoFileAndLeavesNoTemporary) {
  constexpr int kFiles = 400;
  const auto small = [](int n) { return std::string(16U << 10, static_cast<char>('a' + n % 26)) + std::to_string(n); };
  const auto name_of = [](int n) { return (n % 2 == 0 ? "even/f" : "odd/f") + std::to_string(n); };
  const auto check = [&](const fs::path& from, const fs::path& to) {
    std::string wrong;
    for (int n = 0; n < kFiles; ++n) {
      const bool at_source = fs::exists(from / name_of(n)) && read_file(from / name_of(n)) == small(n);
      const bool at_destination = fs::exists(to / name_of(n)) && read_file(to / name_of(n)) == small(n);
      if (!at_source && !at_destination) wrong += name_of(n) + " lost; ";
      if (fs::exists(to / name_of(n)) && !at_destination) wrong += name_of(n) + " cut short; ";
    }
    return wrong + temporaries_in(to);
  };
  const auto answer = test::in_private_mounts([&]() -> std::string {
    fs::create_directories(in_);
    if (!test::mount_tmpfs(in_, false, "40m") || !test::mount_tmpfs(out_, false, "40m")) return "";
    for (int n = 0; n < kFiles; ++n) put(in_ / "set" / name_of(n), small(n));
    put(in_ / "clash", "c");
    fs::create_directories(out_ / "clash");
    fs::create_directories(out_ / "set" / "clash");
    std::string wrong = kill_when_paused_after_clash({in_ / "clash", in_ / "set"}, out_);
    wrong += check(in_ / "set", out_ / "set");
    wrong += kill_when_paused_after_clash({in_ / "set" / "even", in_ / "clash", in_ / "set" / "odd"}, out_ / "set");
    wrong += check(in_ / "set", out_ / "set");
    if (fs::exists(in_ / "set" / "even")) wrong += "the first folder not moved before the pause; ";

    HostSession session;
    session.send(1, "move_items_v2", move_args({in_ / "set"}, out_));
    if (session.reply(1)["ok"]["success"] != true) wrong += "the last move failed; ";
    wrong += check(in_ / "set", out_ / "set");
    if (fs::exists(in_ / "set")) wrong += "source left; ";
    return wrong;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx
