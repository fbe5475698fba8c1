// The frame of archive writes: lock keys and poisoning, staged names and
// their counters, admissions; then publication over absent and present
// destinations (linking and copying swaps), the receipt reader, the start-up
// recovery of every interrupted state, and the two recovery commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "archive/archive_mutation_lock.h"
#include "archive/archive_publication.h"
#include "archive/archive_recovery.h"
#include "archive/publication_receipt.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using operations::AppCloseState;
using tx::test::names_in;
using tx::test::read_file;
using tx::test::write_file;

// Follows an archive write from its lock and staged name to publication and recovery. A finished
// file is staged beside its destination; overwriting writes a receipt under the config folder,
// keeps the original as a backup, swaps the new file in and then deletes the receipt. A receipt
// that survives tells the next start what was interrupted, and the recovery commands let the user
// settle what could not be settled then. The fixtures build on one another: Publication supplies
// the folders, ReceiptFiles hand-written receipts, RecoveryCommands an app to run commands in.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
// A second id of the same form, 32 hexadecimal digits, for tests that need two receipts side by
// side.
constexpr std::string_view kOtherId = "fedcba9876543210fedcba9876543210";

// Hashes through a real file, with the same function the receipts rely on. The scratch path is
// overwritten and then removed, so it must not name a file the test still needs.
std::string digest_of(std::string_view text, const stdfs::path& scratch) {
  write_file(scratch, text);
  auto digest = sha256_file_hex(scratch);
  stdfs::remove(scratch);
  return digest.value();
}

// ---------------------------------------------------------------- lock, names

TEST(ArchiveMutationLock, PathsOfOneFileShareALockAndAbsentPathsAreTakenAsGiven) {
  tx::test::TempDir dir;
  write_file(dir.path() / "a.zip", "x");
  stdfs::create_symlink(dir.path() / "a.zip", dir.path() / "link.zip");
  const auto lock = archive_mutation_lock(dir.path() / "a.zip");
  // The link is resolved to its target, so an edit through either name waits for the other.
  EXPECT_EQ(lock, archive_mutation_lock(dir.path() / "link.zip"));
  EXPECT_EQ(lock, archive_mutation_lock(dir.path() / "." / "a.zip"));
  // Letter case names another file here.
  EXPECT_NE(lock, archive_mutation_lock(dir.path() / "A.zip"));
  // The file does not exist and cannot be resolved, so the key keeps even the ".." as written.
  EXPECT_EQ(archive_lock_key(dir.path() / "new" / ".." / "b.zip"), (dir.path() / "new" / ".." / "b.zip").string());
}

TEST(ArchiveMutationLock, EditsOfOneArchiveRunOneAfterTheOther) {
  // Nothing exists at this path, and nothing has to: the lock is found by the path's text.
  const auto lock = archive_mutation_lock("/nonexistent/serial.zip");
  std::atomic<int> inside{0}, overlaps{0};
  auto edit = [&] {
    for (int i = 0; i < 50; ++i) {
      auto hold = lock->lock();
      ASSERT_TRUE(hold);
      // fetch_add returns the count before the addition, so anything but 0 means that the other
      // thread was inside at the same time. The yield that follows gives an overlap more chance to
      // show.
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(edit), b(edit);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ArchiveMutationLock, AnEditEndingInAnExceptionPoisonsTheLock) {
  // Uses a path of its own, because the poison stays with the lock and must not reach another test
  // through a shared key.
  const auto lock = archive_mutation_lock("/nonexistent/poisoned.zip");
  { auto normal = lock->lock(); }
  EXPECT_FALSE(lock->poisoned());
  try {
    // The hold is destroyed while the exception unwinds the stack. That is what sets it apart from
    // the normal release above, which leaves the lock usable.
    auto hold = lock->lock();
    throw std::runtime_error("edit failed");
  } catch (const std::runtime_error&) {
  }
  // The refusal comes as an error result, not as an exception or a wait without end.
  auto again = lock->lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Archive mutation lock is poisoned");
}

TEST(StagedArchivePath, NamesLieBesideTheFinalPathAndCountPerFamily) {
  const std::string pid = std::to_string(::getpid());
  const auto edit = staged_edit_archive_path("/data/photos.zip", "delete");
  const auto next_edit = staged_edit_archive_path("/data/photos.zip", "copy");
  const auto pack = staged_archive_path("/out/photos.zip", "pack");
  const auto unpack = staged_archive_path("/out/x/readme.txt", "unpack");

  // Reads the counter after the last '-' of the file name. The expected names are built from it,
  // because other tests in the same process may already have advanced the counters.
  auto number = [](const stdfs::path& path) { return std::stoull(path.filename().string().substr(path.filename().string().rfind('-') + 1)); };
  const std::uint64_t e = number(edit);
  EXPECT_EQ(edit, stdfs::path(fmt::format("/data/.photos.zip.tx-delete-{}-{}", pid, e)));
  // Edits share one counter whatever their label, so "copy" gets the number after "delete".
  EXPECT_EQ(next_edit, stdfs::path(fmt::format("/data/.photos.zip.tx-copy-{}-{}", pid, e + 1)));
  const std::uint64_t p = number(pack);
  EXPECT_EQ(pack, stdfs::path(fmt::format("/out/.photos.zip.tx-pack-{}-{}", pid, p)));
  // Pack and unpack draw from a second counter of their own, so the number here follows the one
  // for pack.
  EXPECT_EQ(unpack, stdfs::path(fmt::format("/out/x/.readme.txt.tx-unpack-{}-{}", pid, p + 1)));
  // The job ids draw from the edit counter, not from the staging one.
  EXPECT_EQ(next_archive_edit_sequence(), e + 2);

  // A file name that is not valid UTF-8, or is empty because the path ends in a slash, is replaced
  // by "archive.zip". Odd bytes in the folder part are kept, since the staged file must still land
  // in that folder.
  const struct {
    std::string final_path;
    std::string expected_prefix;
  } cases[] = {
      {"/data/\xff\xfe.zip", "/data/.archive.zip.tx-pack-"},
      {"/data/folder/", "/data/folder/.archive.zip.tx-pack-"},
      {"relative.zip", ".relative.zip.tx-pack-"},
      {"/d\xff/a.zip", "/d\xff/.a.zip.tx-pack-"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(staged_archive_path(c.final_path, "pack").string().starts_with(c.expected_prefix)) << c.final_path;
}

TEST(AdmitArchiveEditStep, AsksTheRegistryOnlyWithAnIdAndARegistry) {
  tx::test::AppFixture fixture;
  core::App& app = fixture.app();
  // Success with an empty value means that the step may go on without an admission to hold. An
  // error would stop the edit.
  auto without_registry = admit_archive_edit_step(app, std::string("op"), "copy", kAdmitWorking);
  ASSERT_TRUE(without_registry);
  EXPECT_FALSE(without_registry->has_value());

  auto& registry = app.states().manage<operations::OperationRegistry>();
  auto without_id = admit_archive_edit_step(app, std::nullopt, "copy", kAdmitWorking);
  ASSERT_TRUE(without_id);
  EXPECT_FALSE(without_id->has_value());
  auto admitted = admit_archive_edit_step(app, std::string("op"), "copy", kAdmitWorking);
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->has_value());
  // Gives the admission back, so that the refusal below can come from nothing but the close state.
  admitted->reset();

  // Sets the state directly instead of going through the begin and commit of a real close.
  registry.store_close_state(AppCloseState::CloseCommitted);
  auto refused = admit_archive_edit_step(app, std::string("op"), "copy", kAdmitFinishing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Application is closing");
}

// ---------------------------------------------------------------- publication

class Publication : public ::testing::Test {
 protected:
  stdfs::path config() const { return root_.path() / "config"; }
  stdfs::path folder() const { return root_.path() / "data"; }
  stdfs::path receipts() const { return publications_folder(config()); }
  // The default name has the form of a staged pack of a.zip. It lies in the data folder because
  // publication demands a staged file beside its destination.
  stdfs::path staged(std::string_view content, std::string_view name = ".a.zip.tx-pack-1-0") {
    const stdfs::path path = folder() / name;
    write_file(path, content);
    return path;
  }
  void SetUp() override { stdfs::create_directories(folder()); }
  // Both settings belong to the process, not to the fixture. Left in place, they would change how
  // later tests publish, so they are reset even after a failure.
  void TearDown() override {
    testing::force_copying_swap(false);
    testing::set_publication_step_hook(nullptr);
  }

  tx::test::TempDir root_;
};

TEST_F(Publication, AnAbsentDestinationIsTakenWithoutReceiptOrBackup) {
  const auto from = staged("new");
  ASSERT_TRUE(publish_staged_file(config(), from, folder() / "a.zip", false));
  EXPECT_EQ(read_file(folder() / "a.zip"), "new");
  // The staged name must be gone as well: the file was moved, not copied.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"a.zip"});
  // With no original to protect there is nothing to record, so not even the receipts folder is
  // made.
  EXPECT_FALSE(stdfs::exists(receipts()));
}

TEST_F(Publication, AnExistingDestinationWithoutOverwriteIsRefusedAndTheStagedFileKept) {
  write_file(folder() / "a.zip", "old");
  const auto from = staged("new");
  auto result = publish_staged_file(config(), from, folder() / "a.zip", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Destination archive already exists: " + (folder() / "a.zip").string());
  // A refusal leaves the finished work in place, so the caller still has the file and decides what
  // becomes of it.
  EXPECT_EQ(read_file(from), "new");
  EXPECT_EQ(read_file(folder() / "a.zip"), "old");
}

TEST_F(Publication, TheStagedFileMustLieBesideItsDestination) {
  write_file(folder() / "a.zip", "old");
  stdfs::create_directories(root_.path() / "elsewhere");
  const stdfs::path from = root_.path() / "elsewhere" / "staged";
  write_file(from, "new");
  auto result = publish_staged_file(config(), from, folder() / "a.zip", true);
  ASSERT_FALSE(result);
  // The swap is a rename, which replaces a file in one step just within one file system, hence the
  // demand for a common folder.
  EXPECT_EQ(result.error().text(), "Completed archive must be beside its destination");
  // Through a link to the same folder it is beside.
  stdfs::create_directory_symlink(folder(), root_.path() / "alias");
  EXPECT_TRUE(publish_staged_file(config(), staged("new"), root_.path() / "alias" / "a.zip", true));
  EXPECT_EQ(read_file(folder() / "a.zip"), "new");
}

TEST_F(Publication, OverwritingLeavesNoEvidenceAndKeepsTheOldMode) {
  for (const bool copying : {false, true}) {
    SCOPED_TRACE(copying ? "copying swap" : "linking swap");
    // Covers both ways of keeping the original: a hard link to it, and a copy for places where
    // linking does not work.
    testing::force_copying_swap(copying);
    write_file(folder() / "a.zip", "old");
    ::chmod((folder() / "a.zip").c_str(), 0640);
    ASSERT_TRUE(publish_staged_file(config(), staged("new"), folder() / "a.zip", true));
    EXPECT_EQ(read_file(folder() / "a.zip"), "new");
    struct stat info {};
    ::stat((folder() / "a.zip").c_str(), &info);
    // The staged file was written with default permissions, so 0640 must have been carried over
    // from the old archive. The mask strips the file type bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // A completed overwrite removes its backup, and the next check shows the receipt gone too.
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"a.zip"});
    EXPECT_TRUE(names_in(receipts()).empty());
  }
}

TEST_F(Publication, AFailedFlushOrSwapKeepsTheOriginal) {
  write_file(folder() / "a.zip", "old");
  // A folder under the staged name cannot be flushed as an archive, so publication fails before
  // the original is touched.
  stdfs::create_directory(folder() / ".a.zip.tx-pack-1-9");
  auto unflushable = publish_staged_file(config(), folder() / ".a.zip.tx-pack-1-9", folder() / "a.zip", true);
  ASSERT_FALSE(unflushable);
  EXPECT_TRUE(unflushable.error().text().starts_with("Could not flush completed archive: "))
      << unflushable.error().text();

  // The staged file vanishes between the backup link and the rename: the
  // original never moved, so the backup and the receipt prove nothing and go.
  static stdfs::path vanishing;
  // Static, so that the hook below can reach it without a capture.
  vanishing = staged("new");
  testing::set_publication_step_hook([](std::string_view step) {
    if (step == "backup-linked") stdfs::remove(vanishing);
  });
  auto failed = publish_staged_file(config(), vanishing, folder() / "a.zip", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Archive publication failed: "));
  EXPECT_TRUE(failed.error().text().ends_with(". Recovery evidence and any original backup were preserved."));
  EXPECT_EQ(read_file(folder() / "a.zip"), "old");
  // The folder from the first half is still there, but no ".tx-original-" file is: the backup was
  // removed again.
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{".a.zip.tx-pack-1-9", "a.zip"}));
  EXPECT_TRUE(names_in(receipts()).empty());
}

TEST_F(Publication, AnEarlierDigestIsTakenOnlyWhileTheDestinationIsStillThatFile) {
  // The receipt is read at the moment it is written, to see which digest it holds.
  static stdfs::path receipts_seen;
  static std::string receipt_text;
  receipts_seen = receipts();
  // At this step the receipt exists, while after a successful publication it is gone, so this is
  // the moment to copy its text. The hook stays set for both publications below.
  testing::set_publication_step_hook([](std::string_view step) {
    if (step != "receipt-written") return;
    for (const auto& entry : stdfs::directory_iterator(receipts_seen)) receipt_text = read_file(entry.path());
  });
  const stdfs::path destination = folder() / "a.zip";
  write_file(destination, "old");
  auto earlier = identified_sha256(destination);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->sha256, sha256_file_hex(destination).value());

  // Unchanged: the earlier digest is what the receipt records (a marked one
  // here, to tell it from a digest read again).
  IdentifiedDigest marked = *earlier;
  // A false digest of the right length. Finding it in the receipt proves that the caller's value
  // was used and the file was not hashed again.
  marked.sha256 = std::string(64, 'e');
  ASSERT_TRUE(publish_staged_file(config(), staged("new"), destination, true, &marked));
  EXPECT_NE(receipt_text.find(std::string(64, 'e')), std::string::npos) << receipt_text;

  // Rewritten in place since (same inode, new times): read again.
  auto before_rewrite = identified_sha256(destination);
  ASSERT_TRUE(before_rewrite);
  before_rewrite->sha256 = std::string(64, 'e');
  // Waits so that the rewrite gets new file times even where the clock behind them is coarse. With
  // equal times the change could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(destination, "changed");
  ASSERT_TRUE(publish_staged_file(config(), staged("newer"), destination, true, &*before_rewrite));
  // The true digest of the new content must be recorded. With the marked one, recovery would not
  // recognise the backup as the original.
  EXPECT_NE(receipt_text.find(digest_of("changed", folder() / "scratch")), std::string::npos) << receipt_text;
  EXPECT_EQ(read_file(destination), "newer");
}

// ------------------------------------------------------------- receipt reader

class ReceiptFiles : public Publication {
 protected:
  // The file name carries the id, and the reader checks the content against it. The folder is made
  // here because no publication has run that would have created it.
  stdfs::path write_receipt(std::string_view id, std::string_view json) {
    stdfs::create_directories(receipts());
    const stdfs::path file = receipts() / fmt::format("{}.json", id);
    write_file(file, json);
    return file;
  }
  // Places the backup beside the destination under the name that belongs to the id, as the reader
  // demands. Paths go into the JSON unescaped, so they must not contain quotes or backslashes.
  std::string receipt_json(std::string_view id, const stdfs::path& destination, std::string_view digest) {
    return fmt::format(R"({{"version":1,"destination":"{}","backup":"{}","original_sha256":"{}"}})",
                       destination.string(), (destination.parent_path() / fmt::format(".tx-original-{}", id)).string(),
                       digest);
  }
  // Has the length and characters of a digest, for tests where no backup content is compared with
  // it.
  std::string zeros_ = std::string(64, '0');
};

TEST_F(ReceiptFiles, TheReaderRefusesEveryMalformedReceipt) {
  const std::string dest = (folder() / "a.zip").string();
  const std::string backup = (folder() / fmt::format(".tx-original-{}", kId)).string();
  const auto body = [&](std::string_view version, std::string_view destination, std::string_view backup_path,
                        std::string_view digest) {
    return fmt::format(R"({{"version":{},"destination":"{}","backup":"{}","original_sha256":"{}"}})", version,
                       destination, backup_path, digest);
  };
  // The cases that load show what is tolerated: upper-case digits, unknown fields, and an array
  // with the four values in field order. The refusals cover a bad id, a bad version, a backup
  // outside the destination's folder or named for another id, and a short digest. 4294967296 is
  // one more than 32 unsigned bits can hold.
  const struct {
    std::string name;
    std::string json;
    std::string error;  // empty: loads
  } cases[] = {
      {std::string(kId), body("1", dest, backup, zeros_), ""},
      {std::string(kId), body("1", dest, backup, std::string(64, 'A')), ""},
      {std::string(kId),
       fmt::format(R"({{"extra":[1,2],"version":1,"destination":"{}","backup":"{}","original_sha256":"{}"}})", dest,
                   backup, zeros_),
       ""},
      {std::string(kId), fmt::format(R"([1,"{}","{}","{}"])", dest, backup, zeros_), ""},
      {"0123456789abcdef0123456789abcde", body("1", dest, backup, zeros_), "Invalid archive recovery id"},
      {"0123456789abcdef0123456789abcdeg", body("1", dest, backup, zeros_), "Invalid archive recovery id"},
      {std::string(kId), body("2", dest, backup, zeros_), "Invalid archive recovery receipt"},
      {std::string(kId), body("1", "a.zip", "b/.tx-original-x", zeros_), "Invalid archive recovery receipt"},
      {std::string(kId), body("1", "/", backup, zeros_), "Invalid archive recovery location"},
      {std::string(kId), body("1", dest, "/data/", zeros_), "Invalid backup name"},
      {std::string(kId), body("1", dest, (root_.path() / fmt::format(".tx-original-{}", kId)).string(), zeros_),
       "Invalid archive recovery receipt"},
      {std::string(kId), body("1", dest, (folder() / ".tx-original-other").string(), zeros_),
       "Invalid archive recovery receipt"},
      {std::string(kId), body("1", dest, backup, std::string(63, '0')), "Invalid archive recovery receipt"},
      {std::string(kId), body("4294967296", dest, backup, zeros_), "*"},
      {std::string(kId), body("-1", dest, backup, zeros_), "*"},
      {std::string(kId), fmt::format(R"({{"version":1,"destination":"{}","backup":"{}"}})", dest, backup),
       "missing field `original_sha256`*"},
      {std::string(kId),
       fmt::format(R"({{"version":1,"version":1,"destination":"{}","backup":"{}","original_sha256":"{}"}})", dest,
                   backup, zeros_),
       "duplicate field `version`*"},
      {std::string(kId), fmt::format(R"([1,"{}","{}"])", dest, backup),
       "invalid length 3, expected struct Receipt with 4 elements*"},
      {std::string(kId), R"({"version":1,)", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto file = write_receipt(c.name, c.json);
    auto loaded = load_publication_receipt(file);
    // Removed before the result is judged, so the next case starts without it whatever the
    // outcome.
    stdfs::remove(file);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().text();
    } else if (!loaded) {
      // A trailing '*' asks for just the text before it, as the rest is the JSON reader's own
      // position detail. A lone '*' accepts whatever error text comes.
      if (c.error.ends_with('*'))
        EXPECT_TRUE(loaded.error().text().starts_with(c.error.substr(0, c.error.size() - 1))) << loaded.error().text();
      else
        EXPECT_EQ(loaded.error().text(), c.error);
    } else {
      ADD_FAILURE() << "loaded";
    }
  }
}

TEST_F(ReceiptFiles, OnlySmallPlainFilesAreRead) {
  const std::string json = receipt_json(kId, folder() / "a.zip", zeros_);
  // Spaces after the JSON do not change its meaning, so size alone is tested: exactly
  // kMaxReceiptBytes loads and one byte more is refused.
  std::string padded = json + std::string(kMaxReceiptBytes - json.size(), ' ');
  EXPECT_TRUE(load_publication_receipt(write_receipt(kId, padded)));
  EXPECT_EQ(load_publication_receipt(write_receipt(kId, padded + " ")).error().text(),
            "Invalid archive recovery receipt");

  // The name must be free, or creating the link below would fail.
  stdfs::remove(receipts() / fmt::format("{}.json", kId));
  // The link's target is a receipt that would load by itself, so the refusal must be due to the
  // link.
  write_file(root_.path() / "real.json", json);
  stdfs::create_symlink(root_.path() / "real.json", receipts() / fmt::format("{}.json", kId));
  EXPECT_EQ(load_publication_receipt(receipts() / fmt::format("{}.json", kId)).error().text(),
            "Invalid archive recovery receipt");
  stdfs::create_directory(receipts() / fmt::format("{}.json", kOtherId));
  EXPECT_EQ(load_publication_receipt(receipts() / fmt::format("{}.json", kOtherId)).error().text(),
            "Invalid archive recovery receipt");
}

// ------------------------------------------------------------------- recovery

TEST_F(ReceiptFiles, StartUpRecoveryActsOnEachInterruptedState) {
  const std::string old_digest = digest_of("old", root_.path() / "scratch");
  // The reader accepts upper-case digits, but recovery compares the text exactly. A backup with
  // the right content then counts as changed and is not restored.
  std::string upper_digest = old_digest;
  for (auto& c : upper_digest) c = static_cast<char>(std::toupper(c));
  // A backup is put back when the destination is missing, the backup is a plain file and its
  // digest matches the receipt. Each row after the first breaks one of these conditions, and the
  // original is then left where it is, with the issue reported.
  const struct {
    std::string name;
    std::string destination_before;  // empty: missing
    std::string backup;
    bool backup_is_link;
    std::string digest;
    bool restored;
    bool can_restore;
    std::string destination_after;  // empty: missing
  } cases[] = {
      {"swap interrupted: destination missing, backup intact", "", "old", false, old_digest, true, false, "old"},
      {"swap done, receipt left", "new", "old", false, old_digest, false, false, "new"},
      {"backup changed since", "", "tampered", false, old_digest, false, false, ""},
      {"digest written in upper case", "", "old", false, upper_digest, false, false, ""},
      {"backup is a link", "", "old", true, old_digest, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each state is built from nothing, because a receipt or backup left by the row before would
    // count as evidence here.
    stdfs::remove_all(folder());
    stdfs::remove_all(receipts());
    stdfs::create_directories(folder());
    const stdfs::path backup = folder() / fmt::format(".tx-original-{}", kId);
    if (!c.destination_before.empty()) write_file(folder() / "a.zip", c.destination_before);
    if (c.backup_is_link) {
      // The link leads to the right content, so following it would make the digest match. It must
      // be refused for being a link.
      write_file(root_.path() / "elsewhere", c.backup);
      stdfs::create_symlink(root_.path() / "elsewhere", backup);
    } else {
      write_file(backup, c.backup);
    }
    write_receipt(kId, receipt_json(kId, folder() / "a.zip", c.digest));
    const auto issues = recover_archive_publications(config());
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].id, kId);
    EXPECT_EQ(issues[0].destination, (folder() / "a.zip").string());
    EXPECT_EQ(issues[0].restored, c.restored);
    // False after a successful restore as well, since nothing is left to put back.
    EXPECT_EQ(issues[0].can_restore, c.can_restore);
    if (c.destination_after.empty())
      EXPECT_FALSE(stdfs::exists(folder() / "a.zip"));
    else
      EXPECT_EQ(read_file(folder() / "a.zip"), c.destination_after);
    // A restored receipt is gone; every other one stays for the next start.
    EXPECT_EQ(stdfs::exists(receipts() / fmt::format("{}.json", kId)), !c.restored);
  }
}

TEST_F(ReceiptFiles, TwoReceiptsForOneDestinationAreLeftToTheUser) {
  const std::string old_digest = digest_of("old", root_.path() / "scratch");
  // Both backups are intact and either could be the original, so recovery has no ground for
  // choosing one.
  for (const auto id : {kId, kOtherId}) {
    write_file(folder() / fmt::format(".tx-original-{}", id), "old");
    write_receipt(id, receipt_json(id, folder() / "a.zip", old_digest));
  }
  // Same name in other letters is another destination: restored on its own.
  const std::string third = "00000000000000000000000000000001";
  write_file(folder() / fmt::format(".tx-original-{}", third), "old");
  write_receipt(third, receipt_json(third, folder() / "A.zip", old_digest));
  // Partial and foreign files are passed over.
  write_receipt("00000000000000000000000000000002", R"({"version":1,"dest)");
  write_file(receipts() / "notes.txt", "x");

  auto issues = recover_archive_publications(config());
  // Folder iteration has no fixed order, so the issues are sorted by id: "0000…" first, then
  // "0123…", then "fedc…".
  std::sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // The cut-off receipt and notes.txt must not produce issues, nor keep the three good receipts
  // from being handled.
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].id, third);
  EXPECT_TRUE(issues[0].restored);
  for (const auto& issue : {issues[1], issues[2]}) {
    EXPECT_FALSE(issue.restored);
    // The destination is missing and the backup intact, so the user may still pick either one.
    EXPECT_TRUE(issue.can_restore);
  }
  EXPECT_FALSE(stdfs::exists(folder() / "a.zip"));
  EXPECT_EQ(read_file(folder() / "A.zip"), "old");
}

TEST_F(ReceiptFiles, OnlyTheFirstEntriesOfTheFolderAreExamined) {
  for (std::size_t i = 0; i < kMaxRecoveryEntries + 5; ++i) {
    // Pads the number to 32 hexadecimal digits, which makes each one a valid and distinct id.
    const std::string id = fmt::format("{:032x}", i);
    write_receipt(id, receipt_json(id, folder() / fmt::format("{}.zip", i), zeros_));
  }
  // No backup exists for these receipts, so each one examined gives one unrestored issue. The five
  // beyond the limit are not looked at, which bounds the work at start-up.
  EXPECT_EQ(recover_archive_publications(config()).size(), kMaxRecoveryEntries);
}

// Kills a child publishing over an existing archive at each named step, then
// recovers as the next start would: the destination is the old or the new
// archive, never missing or partial.
TEST_F(Publication, AKilledPublicationIsRecoveredAtTheNextStart) {
  // The two contents differ in letter and length, so a partly copied file equals neither of them.
  const std::string old_content(300000, 'o');
  const std::string new_content(200000, 'n');
  // Static so that the hook can read it without a capture. It is set before the fork, which gives
  // the child its own copy.
  static std::string kill_at;
  const struct {
    // The two ways of swapping share three steps and differ in the one for the backup:
    // "backup-linked" is complete at once, "backup-partial" stops in the middle of a copy.
    std::string step;
    bool copying;
  } cases[] = {
      {"receipt-written", false}, {"backup-linked", false}, {"swapped", false},        {"receipt-deleted", false},
      {"receipt-written", true},  {"backup-partial", true}, {"swapped", true},         {"receipt-deleted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.copying ? " (copying)" : ""));
    stdfs::remove_all(folder());
    stdfs::remove_all(config());
    stdfs::create_directories(folder());
    write_file(folder() / "a.zip", old_content);
    const auto from = staged(new_content);
    kill_at = c.step;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set after the fork, so the switch and the hook change the child and leave the parent's
      // recovery alone.
      testing::force_copying_swap(c.copying);
      testing::set_publication_step_hook([](std::string_view step) {
        // SIGKILL cannot be caught and runs no destructors, so the files stay exactly as they were
        // at that step.
        if (step == kill_at) ::kill(::getpid(), SIGKILL);
      });
      (void)publish_staged_file(config(), from, folder() / "a.zip", true);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A step name that is never reached lets the child leave through _exit with status 0, and this
    // check then fails instead of passing unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto issues = recover_archive_publications(config());
    const std::string now = read_file(folder() / "a.zip");
    EXPECT_TRUE(now == old_content || now == new_content);
    // A restore on offer would mean a missing destination that recovery had left to the user,
    // which a single interrupted publication must not cause.
    for (const auto& issue : issues) EXPECT_FALSE(issue.can_restore);
    // Killed before the swap, the original stands unchanged: nothing is
    // left to report, and neither the receipt nor a begun backup stays.
    if (now == old_content) {
      EXPECT_TRUE(issues.empty());
      EXPECT_TRUE(stdfs::is_empty(publications_folder(config())));
      // Looks for backups alone: the staged file may still lie here, as the child was killed
      // before it was moved.
      for (const auto& entry : stdfs::directory_iterator(folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(kBackupPrefix)) << entry.path();
    }
  }
}

// ------------------------------------------------------------------ commands

class RecoveryCommands : public ReceiptFiles {
 protected:
  // options() already needs the test's folder. That works because root_ belongs to a base class
  // and is built before fixture_.
  RecoveryCommands() : fixture_(options()) {
    fixture_.app().states().manage<operations::OperationRegistry>();
    fixture_.app().states().manage<ArchiveRecoveryState>();
  }
  core::AppOptions options() {
    core::AppOptions o;
    o.config_dir.override_dir = config();
    return o;
  }
  ArchiveRecoveryState& state() { return fixture_.app().state<ArchiveRecoveryState>(); }
  // Stands in for the start-up step, so a test must write its receipts and backups before calling
  // it.
  void load() { load_archive_recovery_state(fixture_.app(), state()); }
  // Sends the command as JSON, so the reply holds "ok null" or "err " and the message. With
  // restore false the issue is acknowledged, with true the backup is put back.
  std::string resolve(std::string_view id, bool restore) {
    return fixture_.run_entry({"resolve_archive_recovery", core::CommandKind::Sync, &handle_resolve_archive_recovery,
                               nullptr},
                              json::Value{{"id", id}, {"restore", restore}});
  }

  tx::test::AppFixture fixture_;
};

TEST_F(RecoveryCommands, IssuesAreListedAcknowledgedAndRestored) {
  const std::string old_digest = digest_of("old", root_.path() / "scratch");
  // Two receipts for one destination: not restored at start-up.
  for (const auto id : {kId, kOtherId}) {
    write_file(folder() / fmt::format(".tx-original-{}", id), "old");
    write_receipt(id, receipt_json(id, folder() / "a.zip", old_digest));
  }
  load();
  const std::string listed = fixture_.run_entry(
      {"archive_recovery_issues", core::CommandKind::Sync, &handle_archive_recovery_issues, nullptr});
  // Searched for within the reply, because two issues are listed and their order is not fixed.
  EXPECT_NE(listed.find(fmt::format(R"({{"id":"{}","destination":"{}","restored":false,"canRestore":true}})", kId,
                                    (folder() / "a.zip").string())),
            std::string::npos)
      << listed;

  EXPECT_EQ(resolve("not-an-id", false), "err Invalid recovery id");
  std::string upper(kId);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper-case letters pass the check of the id's form, but the pending issues are compared
  // exactly, so this is a different refusal from the one before.
  EXPECT_EQ(resolve(upper, false), "err Archive recovery no longer pending");

  // Acknowledging gives up the offer, not the data: the receipt is set aside under another ending
  // and the backup stays on disk.
  EXPECT_EQ(resolve(kOtherId, false), "ok null");
  EXPECT_TRUE(stdfs::exists(receipts() / fmt::format("{}.acknowledged", kOtherId)));
  EXPECT_TRUE(stdfs::exists(folder() / fmt::format(".tx-original-{}", kOtherId)));
  EXPECT_EQ(resolve(kOtherId, false), "err Archive recovery no longer pending");

  // This issue is still pending although the other one for the same destination has been settled.
  // The destination is still missing, so the restore can go ahead.
  EXPECT_EQ(resolve(kId, true), "ok null");
  EXPECT_EQ(read_file(folder() / "a.zip"), "old");
  EXPECT_FALSE(stdfs::exists(receipts() / fmt::format("{}.json", kId)));
  EXPECT_TRUE(state().issues().empty());
}

TEST_F(RecoveryCommands, RestoringWhatCannotBeRestoredFailsAndAGoneReceiptIsAcknowledged) {
  // The destination exists, so restoring would overwrite a newer archive and is refused below.
  write_file(folder() / "a.zip", "new");
  write_file(folder() / fmt::format(".tx-original-{}", kId), "old");
  write_receipt(kId, receipt_json(kId, folder() / "a.zip", digest_of("old", root_.path() / "scratch")));
  load();
  ASSERT_EQ(state().issues().size(), 1u);
  EXPECT_EQ(resolve(kId, true), "err Archive original cannot be safely restored");
  // The failed restore left the issue pending. With its receipt now gone from disk, acknowledging
  // must still clear it, or the user could not get rid of it.
  stdfs::remove(receipts() / fmt::format("{}.json", kId));
  EXPECT_EQ(resolve(kId, false), "ok null");
  EXPECT_TRUE(state().issues().empty());
  EXPECT_EQ(read_file(folder() / "a.zip"), "new");
}

}  // namespace
}  // namespace tx::archive
