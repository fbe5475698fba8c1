// `delete_items_v2`, `rename_item_v2` and `move_items_v2` with skipExisting
// through the headless host as the page drives them: the Trash and the permanent path with their events, the
// Trash policy's question and its answers, a held file whose holder is ended
// from the question before a retry, pause and cancel, the trace in the
// health log, a read-only tree deleted by a host without the override of
// file permissions, a read-only file system whose Trash is unavailable, and
// the move that leaves existing items alone, paused and cancelled too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileops/locking_process_holder.h"
#include "json/json.h"
#include "main/host_session.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fs = std::filesystem;
using test::HostSession;
using test::write_file;

// The mount the policy is keyed by for a path.
std::string mount_point_of(const fs::path& path) {
  // findmnt with --target accepts any path inside a mount and prints the mount point that holds
  // it. -n drops the heading and -o TARGET leaves that single column, so the output is the mount
  // point and a line end.
  const auto found = test::run_process("/usr/bin/findmnt", {"-n", "-o", "TARGET", "--target", path.string()}, "");
  // The line end has to go because the result becomes a JSON key and part of an expected error
  // text. The emptiness test keeps back() defined when findmnt printed nothing.
  std::string point = found.out;
  while (!point.empty() && point.back() == '\n') point.pop_back();
  return point;
}

// Data folder and items share one temporary folder. dir_ must stay declared first because the
// other two members are built from its path. Each test makes its HostSession in its own body,
// after XDG_DATA_HOME has been set, so the host inherits it.
class DeleteHost : public ::testing::Test {
 protected:
  DeleteHost() : data_home_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(items_);
  }
  // All deletes here use the id delete-h, which prompt answers, pause and cancel must repeat to
  // reach the running operation. The permanent key is left out, not sent as false, for a delete
  // that goes to the Trash.
  json::Value delete_args(const std::vector<fs::path>& sources, bool permanent = false) {
    json::Value list = json::Value::array();
    for (const auto& path : sources) list.push_back(path.string());
    json::Value args{{"sources", list}, {"opId", "delete-h"}};
    if (permanent) args["permanent"] = true;
    return args;
  }
  // Needs a session that already exists, since the policy lies in that host's config folder. The
  // entry is inserted as raw JSON: with items on /tmp, the file would read {"/tmp":
  // {"NukeOnDelete": 1}}. Deletes sent afterwards are expected to follow it without a restart of
  // the host.
  void store_policy(HostSession& session, const std::string& entry) {
    write_file(session.host().config_dir() / "recycle-bin.json",
               "{\"" + mount_point_of(items_) + "\": " + entry + "}");
  }
  // Trash/files does not exist until something has been trashed, and that case counts as an empty
  // Trash.
  std::vector<std::string> trashed() const {
    const fs::path files = dir_.path() / "data" / "Trash" / "files";
    return fs::exists(files) ? test::names_in(files) : std::vector<std::string>{};
  }

  test::TempDir dir_;
  test::EnvironmentOverride data_home_;
  fs::path items_ = dir_.path() / "items";
};

TEST_F(DeleteHost, TheTrashPathReportsItsStagesAndLeavesItsTraceInTheHealthLog) {
  write_file(items_ / "a.txt", "a");
  fs::create_directories(items_ / "folder" / "sub");
  write_file(items_ / "folder" / "sub" / "b.txt", "bb");
  HostSession session;
  session.send(1, "delete_items_v2", delete_args({items_ / "a.txt", items_ / "folder"}));
  // The payload is compared as text, so the order of its keys matters too. files_total is 2, the
  // number of sources named in the call; what the folder holds is not in it.
  EXPECT_EQ(session.event("op-start"),
            R"({"op_id":"delete-h","operation":"delete","files_total":2,"bytes_total":0,"phase":"preparing"})");
  const json::Value counting = json::Value::parse(session.event("op-progress"));
  EXPECT_EQ(counting["stage"], "delete_counting");
  const json::Value reply = session.reply(1);
  // The four are a.txt, folder, folder/sub and folder/sub/b.txt, against the two sources announced
  // at the start.
  EXPECT_EQ(reply["ok"]["message"], "Deleted 4 item(s)");  // the folder counts with what it holds
  EXPECT_EQ(reply["ok"]["success"], true);
  EXPECT_EQ(json::Value::parse(session.event("op-complete"))["files_count"], 4);
  EXPECT_EQ(trashed(), (std::vector<std::string>{"a.txt", "folder"}));
  EXPECT_EQ(test::names_in(items_), std::vector<std::string>{});

  // The log is read after the reply, when the operation is over. Each record becomes one string:
  // an event step_started with the step counting gives "step_started counting", and an event
  // without a step, such as summary, stands alone.
  std::vector<std::string> trace;
  std::ifstream log(session.host().config_dir() / "app-health.ndjson");
  for (std::string line; std::getline(log, line);) {
    const json::Value record = json::Value::parse(line);
    // The health log is shared with other events, so records that are not part of the delete's
    // preparation are passed over.
    if (record["event"] != "delete_preparation") continue;
    const json::Value& details = record["details"];
    trace.push_back(details["event"].get<std::string>() +
                    (details.contains("step") ? " " + details["step"].get<std::string>() : ""));
  }
  // front() and back() of an empty vector are undefined, so an empty trace has to end the test
  // here.
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), "step_started counting");
  EXPECT_EQ(trace.back(), "summary");
  // Only the first and the last entry have a fixed place; this step may finish anywhere between
  // them.
  EXPECT_NE(std::find(trace.begin(), trace.end(), "step_finished shell_queue"), trace.end());
}

TEST_F(DeleteHost, TheTrashPolicyAsksBeforeAnythingIsDeletedForGood) {
  // 1024 * 1024 bytes is exactly the capacity of 1 set below, which is therefore counted in MiB. A
  // larger file would no longer test the boundary.
  write_file(items_ / "a.txt", std::string(1024 * 1024, 'a'));
  HostSession session;
  // A limit the item fills exactly asks nothing.
  store_policy(session, R"({"MaxCapacity": 1})");
  session.send(1, "delete_items_v2", delete_args({items_ / "a.txt"}));
  EXPECT_EQ(session.reply(1)["ok"]["message"], "Deleted 1 item(s)");
  EXPECT_EQ(trashed(), std::vector<std::string>{"a.txt"});

  write_file(items_ / "b.txt", "b");
  store_policy(session, R"({"NukeOnDelete": 1})");
  session.send(2, "delete_items_v2", delete_args({items_ / "b.txt"}));
  // Call 2 stays open while the question stands. The answer travels as a call of its own, with id
  // 3, and only then can the reply to call 2 be read.
  const json::Value asked = json::Value::parse(session.event("op-prompt"));
  EXPECT_EQ(asked["prompt_kind"], "recycle_unavailable");
  EXPECT_EQ(asked["error"], "The Recycle Bin is disabled for " + mount_point_of(items_));
  EXPECT_EQ(asked["choices"], json::Value::parse(R"(["delete_permanently","abort"])"));
  session.send(3, "respond_operation_prompt", {{"opId", "delete-h"}, {"choice", "abort"}});
  // An abort is a normal outcome: its text comes under ok, not err, and b.txt stays where it was.
  EXPECT_EQ(session.reply(2)["ok"]["message"], "Operation cancelled by user");
  EXPECT_TRUE(fs::exists(items_ / "b.txt"));

  session.send(4, "delete_items_v2", delete_args({items_ / "b.txt"}));
  // The content of the question was checked above. Waiting for it still matters, since the answer
  // sent next needs an open question to go to.
  session.event("op-prompt");
  session.send(5, "respond_operation_prompt", {{"opId", "delete-h"}, {"choice", "delete_permanently"}});
  EXPECT_EQ(session.reply(4)["ok"]["message"], "Deleted 1 item(s)");
  EXPECT_FALSE(fs::exists(items_ / "b.txt"));
  // The Trash still holds just the first file, which shows that b.txt was deleted permanently and
  // did not pass through it.
  EXPECT_EQ(trashed(), std::vector<std::string>{"a.txt"});
}

TEST_F(DeleteHost, AFlockHolderEndedFromTheQuestionLetsTheRetryTrashTheFile) {
  write_file(items_ / "held.txt", "held");
  // The lock is held by a separate process, so that the host can name it by process id and end it
  // without harm to the test itself.
  test::HolderProcess holder((items_ / "held.txt").string(), test::Hold::ExclusiveFlock);
  HostSession session;
  session.send(1, "delete_items_v2", delete_args({items_ / "held.txt"}));
  const json::Value asked = json::Value::parse(session.event("op-prompt"));
  EXPECT_EQ(asked["prompt_kind"], "sharing_violation");
  // The entries are indexed from here on, so a list of any other size stops the test.
  ASSERT_EQ(asked["locking_processes"].size(), 1u);
  EXPECT_EQ(asked["locking_processes"][0]["pid"], holder.pid());
  EXPECT_EQ(asked["locking_processes"][0]["canTerminate"], true);
  // The holder is named by the token from the question, not by its process id. The question stays
  // open meanwhile, and the retry sent afterwards answers it.
  session.send(2, "end_locking_process",
               {{"opId", "delete-h"}, {"lockerToken", asked["locking_processes"][0]["token"]}});
  EXPECT_EQ(session.reply(2)["ok"], nullptr);
  EXPECT_TRUE(holder.exited());
  session.send(3, "respond_operation_prompt", {{"opId", "delete-h"}, {"choice", "retry"}});
  EXPECT_EQ(session.reply(1)["ok"]["message"], "Deleted 1 item(s)");
  EXPECT_EQ(trashed(), std::vector<std::string>{"held.txt"});
}

TEST_F(DeleteHost, APermanentDeleteHeldAtAQuestionIsPausedAndCancelled) {
  fs::create_directories(items_ / "tree");
  write_file(items_ / "tree" / "held.txt", "held");
  test::HolderProcess holder((items_ / "tree" / "held.txt").string(), test::Hold::WriteOpen);
  HostSession session;
  session.send(1, "delete_items_v2", delete_args({items_ / "tree"}, true));
  const json::Value asked = json::Value::parse(session.event("op-prompt"));
  EXPECT_EQ(asked["error"], "Item is in use by another program");
  EXPECT_EQ(asked["locking_processes"][0]["pid"], holder.pid());
  // The pause must be sent while the question holds the delete. Sent after the skip, it could
  // arrive when the tree has already been worked through, and no acknowledgement would come.
  session.send(2, "pause_operation", {{"opId", "delete-h"}});
  session.send(3, "respond_operation_prompt", {{"opId", "delete-h"}, {"choice", "skip"}});
  // The payload is a bare JSON string, so the expected text includes its quotes. Waiting for it
  // makes sure the cancel meets an operation that is really paused.
  EXPECT_EQ(session.event("operation-paused-ack"), R"("delete-h")");
  session.send(4, "cancel_operation", {{"opId", "delete-h"}});
  const json::Value reply = session.reply(1);
  EXPECT_EQ(reply["ok"]["user_cancelled"], true);
  // The skipped file is reported as failed even though the operation ended by a cancel, so what
  // happened before the cancel is not lost.
  EXPECT_EQ(reply["ok"]["failed_items"][0],
            (items_ / "tree" / "held.txt").string() + ": Item is in use by another program");
  EXPECT_TRUE(fs::exists(items_ / "tree" / "held.txt"));
  EXPECT_EQ(json::Value::parse(session.event("op-complete"))["user_cancelled"], true);
}

TEST_F(DeleteHost, AHostWithoutThePermissionOverrideDeletesAReadOnlyTreeButNotItsParent) {
  fs::create_directories(items_ / "open" / "tree" / "sub");
  write_file(items_ / "open" / "tree" / "sub" / "f", "f");
  fs::create_directories(items_ / "closed" / "tree");
  write_file(items_ / "closed" / "tree" / "f", "f");
  // Modes are reduced only after all files are written. Both trees are read-only, but the folder
  // open keeps its write permission while closed loses it, and this is the difference the test is
  // about.
  for (const char* path : {"open/tree/sub/f", "closed/tree/f"}) fs::permissions(items_ / path, fs::perms(0444));
  for (const char* path : {"open/tree/sub", "open/tree", "closed/tree", "closed"})
    fs::permissions(items_ / path, fs::perms(0555));
  // A process with these two capabilities passes over mode bits, as root normally does, and
  // nothing would be refused. Taken out of the bounding set, they cannot come back when the host
  // is executed. The -- ends setpriv's own options.
  HostSession session({"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  session.send(1, "delete_items_v2", delete_args({items_ / "open" / "tree", items_ / "closed" / "tree"}, true));
  const json::Value asked = json::Value::parse(session.event("op-prompt"));
  EXPECT_EQ(asked["error"], "Access denied");
  // Removing a folder needs write permission on its parent. The host can open up the modes inside
  // a tree it was told to delete, but closed was not among the sources.
  EXPECT_EQ(asked["source_path"], (items_ / "closed" / "tree").string());
  session.send(2, "respond_operation_prompt", {{"opId", "delete-h"}, {"choice", "skip"}});
  const json::Value reply = session.reply(1);
  // One skipped folder gives two entries: the refusal with its full path, and the later finding,
  // by name alone, that the item is still there.
  EXPECT_EQ(reply["ok"]["failed_items"],
            json::Value::array({(items_ / "closed" / "tree").string() + ": Access denied",
                                "tree: Item is still present after delete"}));
  EXPECT_FALSE(fs::exists(items_ / "open" / "tree"));
  // The contents went before the folder itself was refused, so an empty closed/tree remains.
  EXPECT_EQ(test::names_in(items_ / "closed" / "tree"), std::vector<std::string>{});
  struct stat parent {};
  ::stat((items_ / "closed").c_str(), &parent);
  // The mode is still 0555, so the host did not loosen a parent outside the request to get its
  // way.
  EXPECT_EQ(parent.st_mode & 07777, 0555u);
}

TEST_F(DeleteHost, AReadOnlyFileSystemHasNoTrashAndTheQuestionSaysSo) {
  const fs::path volume = dir_.path() / "ro";
  fs::create_directories(volume);
  // The file must be written before the remount makes the volume read-only. sh -c takes the words
  // that follow the script as $0 and $@, which here are the host's command, and exec puts the host
  // in the shell's place.
  const std::string mount = "mount -t tmpfs -o size=1m tx-test " + volume.string() + " && echo x > " +
                            (volume / "f").string() + " && mount -o remount,ro " + volume.string() +
                            " && exec \"$0\" \"$@\"";
  // The private mount namespace keeps the tmpfs out of the rest of the system, and it disappears
  // with the last process in it.
  HostSession session({"unshare", "-m", "--propagation", "private", "sh", "-c", mount});
  session.send(1, "delete_items_v2", delete_args({volume / "f"}));
  const json::Value asked = json::Value::parse(session.event("op-prompt"));
  // Where unshare or a mount is refused, the chain of && ends before the host starts and no
  // question can come. That is a limit of the machine, so the test is skipped.
  if (asked.is_null()) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(asked["prompt_kind"], "recycle_unavailable");
  EXPECT_EQ(asked["item_name"], (volume / "f").string());
  // Only the beginning is compared, as the text after the colon gives a reason that is not fixed
  // here.
  EXPECT_TRUE(asked["error"].get<std::string>().starts_with("Recycle Bin volume is unavailable for " +
                                                            volume.string() + ": "))
      << asked["error"];
  session.send(2, "respond_operation_prompt", {{"opId", "delete-h"}, {"choice", "abort"}});
  EXPECT_EQ(session.reply(1)["ok"]["message"], "Operation cancelled by user");
}

TEST_F(DeleteHost, RenameAnswersNullOrTheTakenNamesText) {
  write_file(items_ / "a.txt", "a");
  write_file(items_ / "b.txt", "b");
  HostSession session;
  // A colon and a backslash are ordinary characters in a Linux file name. The item becomes
  // c:\d.txt in the same folder and is not taken for a path on a drive.
  session.send(1, "rename_item_v2", {{"oldPath", (items_ / "a.txt").string()}, {"newName", "c:\\d.txt"}});
  EXPECT_EQ(session.reply(1)["ok"], nullptr);
  session.send(2, "rename_item_v2", {{"oldPath", (items_ / "c:\\d.txt").string()}, {"newName", "b.txt"}});
  // The plain rename system call would replace b.txt silently, so the refusal has to be
  // deliberate. Both names are still present afterwards.
  EXPECT_EQ(session.reply(2)["err"], "Rename failed: File exists (os error 17)");
  EXPECT_EQ(test::names_in(items_), (std::vector<std::string>{"b.txt", "c:\\d.txt"}));
}

TEST_F(DeleteHost, AMoveSkippingExistingItemsReportsAsAMoveAndStopsOnACancel) {
  fs::create_directories(items_ / "src");
  write_file(items_ / "src" / "a.txt", "a");
  write_file(items_ / "src" / "b.txt", "new");
  fs::create_directories(dir_.path() / "out" / "src");
  write_file(dir_.path() / "out" / "src" / "b.txt", "old");
  const json::Value move_args{{"sources", json::Value::array({(items_ / "src").string()})},
                              {"destination", (dir_.path() / "out").string()},
                              {"opId", "move-h"},
                              {"skipExisting", true}};
  HostSession session;
  session.send(1, "move_items_v2", move_args);
  EXPECT_EQ(session.event("op-start"),
            R"({"op_id":"move-h","operation":"move","files_total":1,"bytes_total":0,"phase":"preparing"})");
  const json::Value reply = session.reply(1);
  EXPECT_EQ(reply["ok"]["message"], "Moved 1 item(s), skipped 1 existing item(s)");
  // The completed path is the moved file, not src, because src still holds the skipped b.txt.
  EXPECT_EQ(reply["ok"]["completed_sources"], json::Value::array({(items_ / "src" / "a.txt").string()}));
  EXPECT_EQ(test::read_file(dir_.path() / "out" / "src" / "b.txt"), "old");
  EXPECT_EQ(test::names_in(items_ / "src"), std::vector<std::string>{"b.txt"});

  fs::create_directories(items_ / "many");
  for (int n = 0; n < 3; ++n) write_file(items_ / "many" / ("f" + std::to_string(n)), "");
  json::Value many = move_args;
  many["sources"] = json::Value::array({(items_ / "many").string()});
  // Paused before it starts (the page registers the id first), so it holds
  // before its first item however fast it would run.
  session.send(2, "register_operation", {{"opId", "move-h"}});
  session.send(3, "pause_operation", {{"opId", "move-h"}});
  // Waiting for this reply makes sure that the pause is in place before the move is sent.
  EXPECT_EQ(session.reply(3)["ok"], true);
  session.send(4, "move_items_v2", many);
  EXPECT_EQ(session.event("operation-paused-ack"), R"("move-h")");
  session.send(5, "cancel_operation", {{"opId", "move-h"}});
  const json::Value cancelled = session.reply(4);
  EXPECT_EQ(cancelled["ok"]["message"], "Move cancelled by user");
  EXPECT_EQ(cancelled["ok"]["user_cancelled"], true);
  // All three files are still in place, so the cancel took effect before the first item.
  EXPECT_EQ(test::names_in(items_ / "many"), (std::vector<std::string>{"f0", "f1", "f2"}));
}

}  // namespace
}  // namespace tx
