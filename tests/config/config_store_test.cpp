/*
 * Exercises the store's reading, writing, recovery, deletion and locking against real files in
 * temporary folders, comparing exact bytes, file names and error texts. The first tests walk
 * tables of starting files and expected outcomes in one process. Later ones fork children that
 * hold the lock file, get killed in mid-write or save at the same time, with pipes and waitpid
 * telling the parent when it may look. The helpers at the top plant files directly, bypassing the
 * store, and mask the varying part of damaged copies' names so that whole folder listings can be
 * compared.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "config/replace_file.h"
#include "config/store_lock.h"
#include "json/json.h"
#include "test_support/temp_dir.h"

namespace tx::config {
namespace {

namespace fs = std::filesystem;

// Bypasses the store's own checks and lock, which is how the tests plant blank, cut-off or wrongly
// encoded files.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that can't be opened yields an empty string, so comparing with non-empty text also proves
// that the file exists.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names in the folder, sorted, with every damaged copy's number cut off.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // The number differs from copy to copy, so "s.json.damaged-17" becomes "s.json.damaged-N" and
    // can stand in a fixed expected list. The resize keeps the marker itself and drops what
    // follows it.
    if (auto at = name.find(".damaged-"); at != std::string::npos) {
      name.resize(at + std::string_view(".damaged-").size());
      name += "N";
    }
    names.push_back(std::move(name));
  }
  // A directory iterator returns entries in no particular order; without the sort, comparing with
  // a literal list would be unstable.
  std::sort(names.begin(), names.end());
  return names;
}

// The texts come in directory order, which is unspecified. The callers expect one copy at most, so
// they need no sort.
std::vector<std::string> damaged_copies(const fs::path& folder) {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
      texts.push_back(contents(entry.path()));
    }
  }
  return texts;
}

using Names = std::vector<std::string>;

TEST(ConfigStoreTable, MapsEveryKeyExactly) {
  // No key at all and "tx-settings" share settings.json; the other keys have a file each.
  const std::pair<std::optional<std::string_view>, std::string_view> rows[] = {
      {std::nullopt, "settings.json"}, {"tx-settings", "settings.json"},
      {"tx-panels", "panels.json"},    {"tx-profiles", "profiles.json"},
      {"view-store", "views.json"},    {"tx-typography", "typography.json"},
      {"tx-plugins", "plugins.json"},  {"tx-metadata-roots", "metadata-roots.json"},
      {"tx-scripts", "scripts.json"},  {"tx-player-library", "player-library.json"},
  };
  for (const auto& [key, file] : rows) {
    EXPECT_EQ(config_file_name(key).value(), file) << key.value_or("(none)");
  }
  // Keys match exactly: another case, a trailing space or a file name in place of a key is
  // refused, and the error repeats the key as it was given.
  for (std::string_view key : {"TX-settings", "tx-settings ", "", "settings.json"}) {
    EXPECT_EQ(config_file_name(key).error().text(),
              fmt::format("Unknown settings store key: {}", key));
  }
  EXPECT_EQ(config_store_path_in("/cfg", "tx-panels").value(), fs::path("/cfg/panels.json"));
}

TEST(ConfigStoreTable, CompanionNamesAppendTheSuffix) {
  EXPECT_EQ(config_companion_path("/cfg/settings.json", ".bak.tmp").value(),
            fs::path("/cfg/settings.json.bak.tmp"));
  // A path ending in a slash has no file name to append a suffix to.
  EXPECT_EQ(config_companion_path("/cfg/", ".bak").error().text(),
            "Could not determine config filename for /cfg/");
  // The byte 0xff can't occur in UTF-8, so this name is refused, yet the error still carries the
  // raw byte.
  EXPECT_EQ(config_companion_path("/cfg/bad\xff.json", ".bak").error().text(),
            "Could not determine config filename for /cfg/bad\xff.json");
  // Two calls in a row for one store must give different names, or a second damaged copy could
  // replace the first.
  const auto first = damaged_copy_path("/cfg/views.json").value();
  EXPECT_TRUE(first.filename().string().starts_with("views.json.damaged-"));
  EXPECT_NE(first, damaged_copy_path("/cfg/views.json").value());
}

TEST(ReadConfigText, TellsValidMissingAndDamagedApart) {
  test::TempDir dir;
  const fs::path store = dir.path() / "settings.json";
  struct Row {
    std::string bytes;
    std::optional<std::string> text;  // valid text
    // Compared as a prefix because for invalid JSON the parser's own message follows it.
    std::string error_prefix;         // damaged
  };
  const std::string path = store.string();
  // Valid text must come back byte for byte, with its spacing and line breaks, not reformatted.
  // The UTF-16 row passes its length, 6, because the literal contains NUL bytes that would
  // otherwise end the string early.
  const Row rows[] = {
      {" {\"b\": 1,\n \"a\": [ ]} \n", " {\"b\": 1,\n \"a\": [ ]} \n", ""},
      {"null", "null", ""},
      {"  \n", std::nullopt, "Empty configuration: " + path},
      {"", std::nullopt, "Empty configuration: " + path},
      {"\xe3\x80\x80\t", std::nullopt, "Empty configuration: " + path},  // ideographic space
      {"{", std::nullopt, "Invalid JSON in " + path + ": "},
      {"{} {}", std::nullopt, "Invalid JSON in " + path + ": "},
      {std::string("\xff\xfe{\0}\0", 6), std::nullopt, "Invalid UTF-8 in " + path},  // UTF-16
      {"\"caf\xe9\"", std::nullopt, "Invalid UTF-8 in " + path},                     // Latin-1
  };
  for (const auto& row : rows) {
    put(store, row.bytes);
    // The result has two layers: an error means damaged, a value holding nothing means no such
    // file, and a value holding text means valid JSON.
    const ConfigRead read = read_config_text(store);
    if (row.text) {
      ASSERT_TRUE(read.has_value() && read->has_value()) << row.bytes;
      EXPECT_EQ(**read, *row.text);
    } else {
      ASSERT_FALSE(read.has_value()) << row.bytes;
      EXPECT_TRUE(read.error().text().starts_with(row.error_prefix)) << read.error().text();
    }
  }
  EXPECT_EQ(read_config_text(dir.path() / "absent.json").value(), std::nullopt);
  EXPECT_EQ(read_config_text(dir.path() / "no-folder" / "absent.json").value(), std::nullopt);
  // Here a plain file stands where the folder should be. The system reports that differently from
  // a missing file, but the read must still count it as missing.
  put(dir.path() / "plain", "x");
  EXPECT_EQ(read_config_text(dir.path() / "plain" / "absent.json").value(), std::nullopt);
  // A folder under the store's name does exist, so it must come out as a system error and not as
  // missing. Error 21 is EISDIR on Linux.
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_EQ(read_config_text(dir.path() / "folder.json").error().text(),
            "Is a directory (os error 21)");
}

TEST(WriteConfigJson, KeepsThePreviousValidContentAsBackup) {
  test::TempDir dir;
  const fs::path store = dir.path() / "nested" / "panels.json";
  const std::string versions[] = {"{\"v\": 1}", "[1,\n 2]", " \"three\" "};

  // The first write also has to create the "nested" folder. There is no earlier content, so no
  // backup may appear.
  ASSERT_TRUE(write_config_json(store, versions[0]).has_value());
  EXPECT_EQ(names_in(store.parent_path()), Names{"panels.json"});
  EXPECT_EQ(contents(store), versions[0]);
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  // Only the owner may read or write the file, and only the owner may enter the new folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The backup goes back exactly one version: after versions[2] is written, the .bak file holds
  // versions[1] and versions[0] is gone.
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(write_config_json(store, versions[i]).has_value());
    EXPECT_EQ(names_in(store.parent_path()), (Names{"panels.json", "panels.json.bak"}));
    EXPECT_EQ(contents(store), versions[i]);
    EXPECT_EQ(contents(store.string() + ".bak"), versions[i - 1]);
  }
}

TEST(WriteConfigJson, RefusesInvalidContentAndStoresThatNeedRecovery) {
  struct Row {
    std::optional<std::string> store;
    std::optional<std::string> backup;
    std::string content;
    std::string error_prefix;
  };
  // The first three rows fail on the new content, the rest on the state of the store. A missing
  // store with a backup beside it counts as needing recovery, even when that backup is garbage;
  // otherwise a save would start afresh over content that might still be restored.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "{", "Refusing invalid configuration JSON: "},
      {std::nullopt, std::nullopt, "", "Refusing invalid configuration JSON: "},
      {"{\"a\":1}", std::nullopt, "{\"a\":", "Refusing invalid configuration JSON: "},
      {"  \n", std::nullopt, "{}", "CONFIG_RECOVERY_REQUIRED"},
      {"{\"a\":", "{\"a\":1}", "{}", "CONFIG_RECOVERY_REQUIRED"},
      {std::nullopt, "{\"a\":1}", "{}", "CONFIG_RECOVERY_REQUIRED"},  // deleted by hand
      {std::nullopt, "garbage", "{}", "CONFIG_RECOVERY_REQUIRED"},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    const fs::path store = dir.path() / "views.json";
    if (row.store) put(store, *row.store);
    if (row.backup) put(store.string() + ".bak", *row.backup);
    // Taken before the call, so that the later comparison shows a refused write leaves no
    // temporary, backup or other new file behind.
    const Names before = names_in(dir.path());

    const auto written = write_config_json(store, row.content);
    ASSERT_FALSE(written.has_value()) << row.content;
    EXPECT_TRUE(written.error().text().starts_with(row.error_prefix)) << written.error().text();
    if (row.error_prefix == "CONFIG_RECOVERY_REQUIRED") {
      // The recovery refusal is the bare code with nothing after it, so here the whole text is
      // compared and not just its start.
      EXPECT_EQ(written.error().text(), row.error_prefix);
    }
    EXPECT_EQ(names_in(dir.path()), before);
    if (row.store) {
      EXPECT_EQ(contents(store), *row.store);
    }
    if (row.backup) {
      EXPECT_EQ(contents(store.string() + ".bak"), *row.backup);
    }
  }
}

TEST(RecoverConfigStore, RestoresFromAValidBackupAndKeepsTheDamagedFile) {
  struct Row {
    std::string name;
    std::optional<std::string> store;
    std::optional<std::string> backup;
    std::optional<std::string> result;  // nothing: CONFIG_RECOVERY_REQUIRED
    Names files_after;
    std::vector<std::string> damaged;
  };
  // The damaged store is set aside only when a valid backup can take its place. With a damaged
  // backup or none, both files stay as they were and the call fails. A valid store wins over its
  // backup, even when the two differ.
  const Row rows[] = {
      {"valid store", "{\"s\":1}", "{\"b\":1}", "{\"s\":1}", {"s.json", "s.json.bak"}, {}},
      {"nothing at all", std::nullopt, std::nullopt, "{}", {}, {}},
      {"blank store",
       " \n",
       "{\"b\":1}",
       "{\"b\":1}",
       {"s.json", "s.json.bak", "s.json.damaged-N"},
       {" \n"}},
      {"deleted store", std::nullopt, "{\"b\":1}", "{\"b\":1}", {"s.json", "s.json.bak"}, {}},
      {"both damaged", "{", "[", std::nullopt, {"s.json", "s.json.bak"}, {}},
      {"damaged, no backup", "{", std::nullopt, std::nullopt, {"s.json"}, {}},
      {"deleted, damaged backup", std::nullopt, "[", std::nullopt, {"s.json.bak"}, {}},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    const fs::path store = dir.path() / "s.json";
    if (row.store) put(store, *row.store);
    if (row.backup) put(store.string() + ".bak", *row.backup);

    const auto recovered = recover_config_store(store);
    if (row.result) {
      ASSERT_TRUE(recovered.has_value()) << row.name << ": " << recovered.error().text();
      EXPECT_EQ(*recovered, *row.result) << row.name;
      // With neither store nor backup the result is "{}" but no file is created, so there may be
      // nothing to compare.
      if (fs::exists(store)) {
        EXPECT_EQ(contents(store), *row.result) << row.name;
      }
    } else {
      ASSERT_FALSE(recovered.has_value()) << row.name;
      EXPECT_EQ(recovered.error().text(), "CONFIG_RECOVERY_REQUIRED") << row.name;
      if (row.store) {
        EXPECT_EQ(contents(store), *row.store) << row.name;
      }
    }
    // Recovery copies the backup and doesn't move it, so the backup must survive with the same
    // bytes in every row.
    if (row.backup) {
      EXPECT_EQ(contents(store.string() + ".bak"), *row.backup) << row.name;
    }
    EXPECT_EQ(names_in(dir.path()), row.files_after) << row.name;
    EXPECT_EQ(damaged_copies(dir.path()), row.damaged) << row.name;
  }
}

// The save records an issue only for the refusal that asks for recovery,
// not for a damaged read's own text; system failures keep code and path.
TEST(ConfigStoreErrors, TellTheRecoveryRefusalFromOtherDamage) {
  test::TempDir dir;
  const fs::path store = dir.path() / "panels.json";
  put(store, "{");
  const auto damaged = read_config_text(store);
  ASSERT_FALSE(damaged.has_value());
  // One damaged file gives two different errors: reading reports the damage itself as Corrupt,
  // while writing valid content over it gives the refusal that asks for recovery.
  EXPECT_EQ(damaged.error().kind(), ErrorKind::Corrupt);
  EXPECT_FALSE(is_recovery_required(damaged.error()));
  const auto refused = write_config_json(store, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_recovery_required(refused.error()));
  // The new content is checked before the store, so bad content sent to a damaged store is
  // reported as Invalid, not as a need for recovery.
  EXPECT_EQ(write_config_json(store, "{").error().kind(), ErrorKind::Invalid);

  const fs::path folder = dir.path() / "folder.json";
  fs::create_directory(folder);
  const auto unreadable = read_config_text(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().os_code(), EISDIR);
  EXPECT_EQ(unreadable.error().path(), folder.string());
}

TEST(DeleteConfigStore, RemovesStoreAndBackupOnly) {
  test::TempDir dir;
  const fs::path store = dir.path() / "panels.json";
  // Plants one file of each companion kind. Only the store and its .bak may go; the damaged copy,
  // whose 7 is masked as N in the listing, must outlive the deletion.
  for (std::string_view name : {"panels.json", "panels.json.bak", "panels.json.lock",
                                "panels.json.tmp", "panels.json.damaged-7"}) {
    put(dir.path() / name, "{}");
  }
  ASSERT_TRUE(delete_config_store_locked(store).has_value());
  EXPECT_EQ(names_in(dir.path()),
            (Names{"panels.json.damaged-N", "panels.json.lock", "panels.json.tmp"}));
  // Nothing left to delete is no failure.
  EXPECT_TRUE(delete_config_store_locked(store).has_value());
}

TEST(BreakableMutex, BreaksWhenAHolderLeavesByAnException) {
  test::TempDir dir;
  const fs::path store = dir.path() / "panels.json";
  BreakableMutex mutex;
  // Gives the store known content while the mutex still works, so the end of the test can show
  // that the refused calls changed nothing.
  ASSERT_TRUE(write_config_json_locked(store, "{\"a\":1}", mutex).has_value());
  try {
    // The guard is destroyed while the exception unwinds the block, and that is what breaks the
    // mutex. The handler is empty because only this side effect matters.
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("unexpected");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.broken());
  // Writing, recovering and deleting must each refuse a broken mutex, with the same text.
  EXPECT_EQ(write_config_json_locked(store, "{}", mutex).error().text(),
            "Configuration lock unavailable");
  EXPECT_EQ(recover_config_store_locked(store, mutex).error().text(),
            "Configuration lock unavailable");
  EXPECT_EQ(delete_config_store_locked(store, mutex).error().text(),
            "Configuration lock unavailable");
  EXPECT_EQ(contents(store), "{\"a\":1}");
  // An ordinary release leaves a mutex usable.
  BreakableMutex healthy;
  { auto guard = healthy.lock(); }
  // The guard above went away at its closing brace without an exception, so this second lock finds
  // the mutex free and unbroken.
  EXPECT_TRUE(healthy.lock().has_value());
}

// A child process that holds the store's lock file for `hold`, then exits.
pid_t hold_lock_in_child(const fs::path& lock_path, std::chrono::milliseconds hold, int ready_fd) {
  // The child leaves through _exit, which skips the exit handlers and test reporting it inherited.
  // The kernel then closes its descriptor, and that releases the lock.
  const pid_t child = ::fork();
  if (child == 0) {
    // flock locks belong to an open file description, so the child opens the file itself and
    // conflicts with whatever the parent opens later.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    // A byte is sent on failure too, so the parent's blocking read ends either way and can tell
    // the two cases apart.
    const char ready = locked ? '1' : '0';
    (void)!::write(ready_fd, &ready, 1);
    ::usleep(static_cast<useconds_t>(hold.count() * 1000));
    ::_exit(0);
  }
  return child;
}

TEST(AcquireConfigLock, WaitsForAnotherProcessThenGivesUp) {
  test::TempDir dir;
  const fs::path store = dir.path() / "cfg" / "settings.json";
  // The lock returned here is a temporary that dies with the statement; it has to be free again
  // before the child asks for it.
  ASSERT_TRUE(acquire_config_lock(store).has_value());  // creates the folder and the file
  EXPECT_TRUE(fs::exists(store.string() + ".lock"));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder =
      hold_lock_in_child(store.string() + ".lock", std::chrono::seconds(3), ready[1]);
  char state = 0;
  // Blocks until the child has tried for the lock, so the timing below starts only once it is
  // really held.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, '1');

  const auto started = std::chrono::steady_clock::now();
  // The patience of 300 ms is far shorter than the child's hold of 3 s. The call must use up its
  // patience, and the upper bound of 2 s shows that it didn't simply wait for the holder to leave.
  const auto refused = acquire_config_lock(store, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Configuration lock unavailable: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Busy);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(2));

  // Within the patience, the lock is taken as soon as the holder goes.
  const auto taken = acquire_config_lock(store, std::chrono::seconds(10));
  // The holder has under three seconds left by now, so ten seconds of patience is ample.
  EXPECT_TRUE(taken.has_value());
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A writer killed at any moment leaves the store holding a version it wrote
// in full, and the store never needs recovery.
TEST(WriteConfigJson, AWriterKilledMidWriteLeavesAWholeVersion) {
  test::TempDir dir;
  const fs::path store = dir.path() / "settings.json";
  // Versions of different lengths, so a torn mix of two never passes for one.
  auto version = [](int n) {
    // Version 1 is padded with 262145 characters. Files this large make each write take a while,
    // so a kill is more likely to land inside one.
    return fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", n, std::string(256 * 1024 + n, 'x'));
  };
  // Written before any child starts, so a whole version exists even if a round's writer is killed
  // before its first save ends.
  ASSERT_TRUE(write_config_json(store, version(0)).has_value());

  for (int round = 0; round < 16; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      // Counts 1 to 50 and then starts again at 1, without end; only the signal or a failed save
      // stops the child.
      for (int n = 1;; n = n % 50 + 1) {
        if (!write_config_json(store, version(n))) ::_exit(3);
      }
    }
    // The delay grows from 3 ms to 78 ms over the 16 rounds, so the kills fall at different points
    // of the write sequence.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 5));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // A writer whose save fails exits with 3 instead of dying by the signal, so its failure isn't
    // mistaken for a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;

    const ConfigRead read = read_config_text(store);
    ASSERT_TRUE(read.has_value() && read->has_value()) << "round " << round;
    const json::Value value = json::parse_value(**read);
    // The text is rebuilt from its own "n" and compared in full, so parsing alone isn't enough:
    // the padding must fit that number too.
    EXPECT_EQ(**read, version(value["n"].get<int>())) << "round " << round;
    // The backup is replaced in one step too, so it is never torn either.
    const ConfigRead backup = read_config_text(store.string() + ".bak");
    ASSERT_TRUE(backup.has_value()) << backup.error().text();
    // A backup may still be missing if the writer was killed before it had replaced the first
    // version.
    if (backup->has_value()) {
      const json::Value previous = json::parse_value(**backup);
      EXPECT_EQ(**backup, version(previous["n"].get<int>()));
    }
    ASSERT_TRUE(recover_config_store(store).has_value());
  }
}


// One document of writer `writer`, save `n`: lengths differ, so a torn mix of
// two never passes for one.
std::string document_of(int writer, int n) {
  // With n at most 199, writer 0 pads to 2199 characters at most, while writer 1 starts at 2700,
  // so the two never share a length.
  return fmt::format("{{\"w\":{},\"n\":{},\"pad\":\"{}\"}}", writer, n,
                     std::string(2000 + 700 * writer + n, 'x'));
}

// One save, and every eighth time a read through recovery as loads do; false
// (with the reason on standard error) when either fails.
bool save_and_read(const fs::path& store, int writer, int n) {
  if (auto saved = write_config_json_locked(store, document_of(writer, n)); !saved) {
    fmt::print(stderr, "writer {} save {}: {}\n", writer, n, saved.error().text());
    return false;
  }
  // Numbers 0, 8, 16 and so on also read, which makes 25 reads in each process's 200 saves.
  if (n % 8 != 0) return true;
  auto read = recover_config_store_locked(store);
  if (!read) fmt::print(stderr, "writer {} read {}: {}\n", writer, n, read.error().text());
  return read.has_value();
}

// Two processes, each with its own mutex, save one store 200 times each, a
// burst from many threads at once and then a last few one by one, while a
// third keeps reading the file.
TEST(ConfigStoreBetweenProcesses, SavesNeitherFailNorTearNorSetAnythingAside) {
  test::TempDir dir;
  const fs::path store = dir.path() / "panels.json";
  constexpr int kThreads = 24;
  constexpr int kSavesEachThread = 8;
  // 24 threads with 8 saves each make 192, and the 8 that follow one by one bring it to 200,
  // numbered 0 to 199.
  constexpr int kSaves = kThreads * kSavesEachThread + 8;
  // Writer number 9 belongs to neither child. The file must exist before the parent starts
  // reading, since it treats a missing store as a failure.
  ASSERT_TRUE(write_config_json_locked(store, document_of(9, 0)).has_value());

  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> failed{false};
      {
        // The jthreads join when this block ends, so the whole burst is over before the single
        // saves begin.
        std::vector<std::jthread> burst;
        for (int thread = 0; thread < kThreads; ++thread) {
          // The thread number is captured by value because the loop goes on changing it; what is
          // captured by reference outlives the threads.
          burst.emplace_back([&, thread] {
            for (int i = 0; i < kSavesEachThread; ++i) {
              if (!save_and_read(store, writer, thread * kSavesEachThread + i)) failed = true;
            }
          });
        }
      }
      // Runs in order from 192 to 199, so the last save of either process is known to be number
      // 199.
      for (int n = kThreads * kSavesEachThread; n < kSaves; ++n) {
        if (!save_and_read(store, writer, n)) failed = true;
      }
      ::_exit(failed ? 1 : 0);
    }
    writers.push_back(child);
  }

  int reads = 0;
  int running = 2;
  std::vector<int> statuses;
  while (running > 0) {
    // Reads without taking the lock, so it passes only if a save swaps the whole file in at one
    // step and never leaves the name empty.
    const ConfigRead read = read_config_text(store);
    ASSERT_TRUE(read.has_value() && read->has_value())
        << "read " << reads << ": " << (read ? "missing" : read.error().text());
    const json::Value value = json::parse_value(**read);
    ASSERT_EQ(**read, document_of(value["w"].get<int>(), value["n"].get<int>()));
    ++reads;
    for (pid_t& writer : writers) {
      int status = 0;
      // WNOHANG keeps the reading going while the writers run. A finished writer's entry is set to
      // 0 and skipped from then on, as waitpid would take 0 to mean any child in the process
      // group.
      if (writer > 0 && ::waitpid(writer, &status, WNOHANG) == writer) {
        statuses.push_back(status);
        writer = 0;
        --running;
      }
    }
  }
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  const std::string final_text = contents(store);
  // Whichever process saved last, that was its save number 199, so only two final texts are
  // possible.
  EXPECT_TRUE(final_text == document_of(0, kSaves - 1) || final_text == document_of(1, kSaves - 1));
  // A copy set aside would mean that some recovery took a save in progress for damage.
  EXPECT_EQ(damaged_copies(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir.path()),
            (Names{"panels.json", "panels.json.bak", "panels.json.lock"}));
}

// A recovery that found the store damaged waits for the lock file and looks
// again: what another process restored in the meantime is kept, not set aside.
TEST(ConfigStoreBetweenProcesses, RecoveryLooksAgainOnceItHoldsTheLock) {
  test::TempDir dir;
  const fs::path store = dir.path() / "views.json";
  // The backup is valid but differs from what the other process will restore, so the final text
  // shows which path the recovery took.
  put(store, "{");
  put(store.string() + ".bak", "{\"backup\":1}");

  int ready[2];
  int go[2];
  // "ready" tells the parent that the lock is held; "go" tells the child to restore the file and
  // leave.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    const int fd = ::open((store.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
    (void)!::write(ready[1], &locked, 1);
    char proceed = 0;
    (void)!::read(go[0], &proceed, 1);
    // Written beside the store and then renamed over it while the lock is held, so the store goes
    // from damaged to restored in one step. The lock falls away when the child exits.
    put(store.string() + ".restored", "{\"restored\":2}");
    ::rename((store.string() + ".restored").c_str(), store.c_str());
    ::_exit(0);
  }
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, '1');

  Result<std::string> recovered;
  // Runs on its own thread because the call blocks on the child's lock, and the parent must stay
  // free to send "go".
  std::thread reader([&] { recovered = recover_config_store_locked(store); });
  // Gives the reader time to find the damage and start waiting. If it is slower than that, it
  // meets the restored file at once and the expectations still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // The thread writes `recovered`, so it must be joined before the result is read.
  reader.join();
  int status = 0;
  ::waitpid(other, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  // Without the second look, the result would be the backup's text and the restored file would
  // have been set aside.
  EXPECT_EQ(*recovered, "{\"restored\":2}");
  EXPECT_EQ(contents(store), "{\"restored\":2}");
  EXPECT_EQ(damaged_copies(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tx::config
