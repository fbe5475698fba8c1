// Creating ZIP archives: entry names, methods and times, an archive that
// never packs itself, the refusals, cancellation with its clean-up and the
// two reporting audiences; then testing archives of each type, with the
// failures named by their texts. Written archives are checked by our reader
// and by `unzip -t`.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/archive_job_commands.h"
#include "archive/archive_test.h"
#include "archive/create_archive_job.h"
#include "archive/zip_reader.h"
#include "archive_fixtures.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "zip_writer.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using tx::test::names_in;
using tx::test::write_file;

// The properties the tests compare, copied out of the archive so they stay usable once the archive
// object inside list_zip is gone.
struct Listed {
  std::string name;
  std::uint16_t method;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> dos_time;
};

// Entries keep their archive order, which the order checks rely on. An archive that won't open
// records a non-fatal failure and gives an empty list, so a caller that goes on to use .at(0) gets
// an exception instead of a stale entry.
std::vector<Listed> list_zip(const stdfs::path& path) {
  auto archive = ZipArchive::open(path.string());
  EXPECT_TRUE(archive) << archive.error().text();
  std::vector<Listed> out;
  if (!archive) return out;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto info = archive->entry_info(i).value();
    out.push_back({info.name, info.method, info.dos_time});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Listed>& listed) {
  std::vector<std::string> out;
  for (const auto& each : listed) out.push_back(each.name);
  return out;
}

// GoogleTest builds a new fixture object for each test, so folder, app, registry and recorded
// events all start fresh and no test sees another's archives.
class CreateArchive : public ::testing::Test {
 protected:
  CreateArchive() { registry_ = &fixture_.app().states().manage<operations::OperationRegistry>(); }

  // Runs the job directly, without going through the command layer. Leaving out op_id matters to
  // tests that look at events: the end is then reported as "operation-complete", while a job run
  // by the command with an id reports "op-complete".
  Result<void> create(std::vector<std::string> sources, const stdfs::path& destination,
                      std::optional<std::string> compression = std::nullopt,
                      std::optional<std::string> op_id = std::nullopt, std::optional<bool> overwrite = std::nullopt) {
    PackJobInput input{std::move(sources), destination.string(), std::move(compression), std::move(op_id),
                       overwrite};
    return create_archive_job(fixture_.app(), *registry_, std::move(input));
  }
  // Returns the payloads of every event with this name since the test began, oldest first. Nothing
  // is cleared between create calls, so a test that runs several jobs must index into the list or
  // compare counts taken before and after.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& event : fixture_.shell().recorded_events())
      if (event.event == name) out.push_back(event.payload_json);
    return out;
  }
  stdfs::path at(std::string_view name) const { return dir_.path() / name; }

  // Members are destroyed in reverse order, so the app goes before the folder its jobs wrote into.
  // Keep dir_ declared first.
  tx::test::TempDir dir_;
  tx::test::AppFixture fixture_;
  // Borrowed from the app's managed states, so it must not be used after fixture_ is gone.
  operations::OperationRegistry* registry_;
};

TEST_F(CreateArchive, FoldersAndFilesBecomeNamedEntriesWithOneTimeAndPassUnzip) {
  stdfs::create_directories(at("photos/sub"));
  write_file(at("photos/a.jpg"), std::string(3 << 20, 'a'));  // several chunks
  write_file(at("notes.txt"), "hello");
  write_file(at("empty"), "");
  ASSERT_TRUE(create({at("photos").string(), at("notes.txt").string(), at("empty").string()}, at("out.zip")));

  const auto listed = list_zip(at("out.zip"));
  auto entry_names = names(listed);
  // A folder listing has no guaranteed order, so only the two children of photos, at indexes 1 and
  // 2, are sorted before comparing. The order of the top-level sources and the parent coming
  // before its children are still checked as written.
  std::sort(entry_names.begin() + 1, entry_names.begin() + 3);
  EXPECT_EQ(entry_names, (std::vector<std::string>{"photos/", "photos/a.jpg", "photos/sub/", "notes.txt", "empty"}));
  for (const auto& each : listed) {
    // Folder entries are included here: everything in one archive must carry the time of the first
    // entry.
    EXPECT_EQ(each.dos_time, listed.front().dos_time) << each.name;
    // Folder entries have no data, so their method is left open. The zero-length file "empty" is
    // still expected to be marked as Deflate.
    if (!each.name.ends_with('/')) {
      EXPECT_EQ(each.method, ZIP_CM_DEFLATE) << each.name;
    }
  }
  // Independent readers must accept the archive too. unzip and 7zz verify the data, while bsdtar
  // only lists the entries. The archive path is appended last, which bsdtar needs because -f takes
  // the next argument as its file.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/usr/bin/unzip", {"-tq"}}, {"/usr/bin/7zz", {"t"}}, {"/usr/bin/bsdtar", {"-tvf"}}}) {
    auto with_archive = args;
    with_archive.push_back(at("out.zip").string());
    const auto checked = tx::test::run_process(tool, with_archive, "");
    EXPECT_EQ(checked.exit_code, 0) << tool << ": " << checked.out << checked.err;
  }
  // Only the archive is left: no staged file.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"empty", "notes.txt", "out.zip", "photos"}));
}

// Each folder holds exactly one child, so the expected order is fully determined and needs no
// sorting: "deep/", then 25 nested folders, then the leaf, 27 entries in all.
TEST_F(CreateArchive, ADeepTreeIsWalkedDepthFirstWithFewHandles) {
  stdfs::path deep = at("deep");
  std::vector<std::string> expected{"deep/"};
  std::string name = "deep";
  // The path on disk and the entry name grow in step. Afterwards deep refers to the innermost
  // folder, which is why the root is spelled at("deep") again when packing.
  for (int level = 0; level < 25; ++level) {
    deep /= "d";
    name += "/d";
    expected.push_back(name + "/");
  }
  stdfs::create_directories(deep);
  write_file(deep / "leaf.txt", "leaf");
  expected.push_back(name + "/leaf.txt");
  ASSERT_TRUE(create({at("deep").string()}, at("deep.zip")));
  EXPECT_EQ(names(list_zip(at("deep.zip"))), expected);
}

// An unknown word falls back to Deflate instead of failing, and the comparison is case-sensitive,
// so "Store" deflates.
TEST_F(CreateArchive, OnlyTheExactWordStoreStores) {
  write_file(at("a.txt"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const struct {
    std::optional<std::string> compression;
    std::uint16_t method;
  } cases[] = {{"store", ZIP_CM_STORE}, {"Store", ZIP_CM_DEFLATE}, {"fast", ZIP_CM_DEFLATE}, {std::nullopt, ZIP_CM_DEFLATE}};
  for (const auto& c : cases) {
    // The overwrite flag is left unset in these calls, so an archive from the previous round would
    // make the next one fail. In the first round there is nothing to remove, which is not an
    // error.
    stdfs::remove(at("m.zip"));
    ASSERT_TRUE(create({at("a.txt").string()}, at("m.zip"), c.compression));
    EXPECT_EQ(list_zip(at("m.zip")).at(0).method, c.method) << c.compression.value_or("(none)");
  }
}

TEST_F(CreateArchive, AnArchiveInsideASourceFolderNeverPacksItself) {
  stdfs::create_directories(at("data"));
  write_file(at("data/x.txt"), "x");
  write_file(at("data/out.zip"), "old archive");
  // The output can now be reached three ways: as a file in the walked folder, as a source named
  // directly, and through this link. All three must be left out, so comparing path text alone
  // would not be enough.
  stdfs::create_symlink(at("data/out.zip"), at("data/link-to-out"));
  // Overwriting has to be allowed because the old archive already sits at the destination.
  ASSERT_TRUE(create({at("data").string(), at("data/out.zip").string()}, at("data/out.zip"), std::nullopt,
                     std::nullopt, true));
  EXPECT_EQ(names(list_zip(at("data/out.zip"))), (std::vector<std::string>{"data/", "data/x.txt"}));
}

TEST_F(CreateArchive, RefusalsAndFailuresLeaveNothingBehind) {
  write_file(at("exists.zip"), "keep");
  write_file(at("a/same.txt"), "1");
  stdfs::create_directories(at("b"));
  write_file(at("b/same.txt"), "2");
  stdfs::create_directories(at("a"));
  write_file(at("a/same.txt"), "1");
  // The first case has no sources, which is accepted elsewhere, so its error can only come from
  // the existing destination. In the second, the two files live in different folders but both
  // would become the entry "same.txt".
  const struct {
    std::vector<std::string> sources;
    std::string destination;
    std::string error;
  } cases[] = {
      {{}, "exists.zip", "Destination archive already exists: " + at("exists.zip").string()},
      {{at("a/same.txt").string(), at("b/same.txt").string()}, "dup.zip", "File already exists"},
      {{at("missing.txt").string()}, "missing.zip", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto result = create(c.sources, at(c.destination));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // The refused destination must keep its old content, and the folder check after it shows that
  // neither dup.zip, missing.zip nor a staged file remains.
  EXPECT_EQ(tx::test::read_file(at("exists.zip")), "keep");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"a", "b", "exists.zip"}));
  // Without an id the end goes out as the first-generation event.
  const auto completes = events("operation-complete");
  // One event for each failed case, in table order, so index 1 is the clash of names.
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[1], R"({"error":"File already exists","files_count":0,"operation":"pack","success":false})");
}

// A source that cannot be packed fails the job before libzip is given it,
// so nothing grows with the sources after it and no file's data is read.
TEST_F(CreateArchive, AMissingSourceFailsTheJobBeforeAnyDataIsPacked) {
  write_file(at("a.txt"), "first");
  write_file(at("b.txt"), "last");
  stdfs::create_directories(at("tree"));
  write_file(at("tree/ok.txt"), "ok");
  // The target gone.txt is never created, so following the link fails with the same "not found"
  // error as a missing source.
  stdfs::create_symlink(at("gone.txt"), at("tree/dangling"));
  // Readable files stand at both ends of the list. A job that packed sources as it met them would
  // have read a.txt before reaching the first missing name, and that would show up as extra
  // progress.
  std::vector<std::string> many_missing{at("a.txt").string()};
  for (int i = 0; i < 10'000; ++i) many_missing.push_back(at(fmt::format("missing-{:05}.txt", i)).string());
  many_missing.push_back(at("b.txt").string());
  const struct {
    const char* name;
    std::vector<std::string> sources;
  } cases[] = {
      {"10,000 missing files between two present ones", many_missing},
      {"a dangling link in a folder", {at("a.txt").string(), at("tree").string(), at("b.txt").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events add up over both cases, so each one is measured against the count before it.
    const auto reported_before = events("operation-progress").size();
    auto result = create(c.sources, at("out.zip"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"a.txt", "b.txt", "tree"}));
    // "Starting..." alone: not even the file before the missing one was read.
    const auto progress = events("operation-progress");
    ASSERT_EQ(progress.size(), reported_before + 1);
    EXPECT_NE(progress.back().find(R"("current_file":"Starting...")"), std::string::npos) << progress.back();
  }
}

TEST_F(CreateArchive, AnEmptySourceListGivesAValidEmptyArchiveAndStageReports) {
  ASSERT_TRUE(create({}, at("empty.zip")));
  EXPECT_TRUE(list_zip(at("empty.zip")).empty());
  // An archive without entries consists of just the ZIP end-of-central-directory record, which is
  // 22 bytes long when it has no comment.
  EXPECT_EQ(stdfs::file_size(at("empty.zip")), 22u);
  // With nothing to pack, only the two stage reports go out, and all their totals are zero.
  EXPECT_EQ(events("operation-progress"),
            (std::vector<std::string>{
                R"({"bytes_copied":0,"bytes_total":0,"current_file":"Starting...","files_completed":0,"files_total":0,"operation":"pack"})",
                R"({"bytes_copied":0,"bytes_total":0,"current_file":"Complete","files_completed":0,"files_total":0,"operation":"pack"})"}));
  EXPECT_EQ(events("operation-complete"),
            std::vector<std::string>{R"({"error":null,"files_count":0,"operation":"pack","success":true})"});
}

TEST_F(CreateArchive, ACancelledJobEndsBeforeTheNextChunkAndRemovesItsStagedFile) {
  write_file(at("big.bin"), std::string(2 << 20, 'b'));
  // The id has to be registered before it can be cancelled. The cancellation is already in place
  // when the job starts, so the outcome does not depend on timing.
  ASSERT_TRUE(registry_->register_operation_control("op-cancel"));
  ASSERT_TRUE(registry_->cancel_operation_tree("op-cancel"));
  auto result = create({at("big.bin").string()}, at("c.zip"), std::nullopt, std::string("op-cancel"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Operation cancelled");
  // Neither c.zip nor a partly written staged file may remain.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(events("operation-complete").empty());
}

// Goes through the command with JSON arguments, unlike the tests that call the job directly. The
// id is not registered beforehand here, and it must be gone from the registry once the command has
// replied.
TEST_F(CreateArchive, TheCommandRegistersReportsAndReplies) {
  write_file(at("a.txt"), "a");
  const auto reply = fixture_.run("create_archive", json::Value{{"sources", json::Value::array({at("a.txt").string()})},
                                                              {"destination", at("cmd.zip").string()},
                                                              {"opId", "op-7"}});
  EXPECT_EQ(reply, "ok null");
  EXPECT_EQ(events("op-start").size(), 1u);
  ASSERT_EQ(events("op-complete").size(), 1u);
  EXPECT_NE(events("op-complete")[0].find(R"("success":true)"), std::string::npos) << events("op-complete")[0];
  EXPECT_TRUE(events("operation-complete").empty());
  EXPECT_FALSE(registry_->get_operation_control("op-7").has_value());
}

// ---------------------------------------------------------------- archive test

TEST(ArchiveTest, EachTypeIsTestedAndEveryFailureNamed) {
  tx::test::TempDir dir;
  const auto path = [&](std::string_view name) { return (dir.path() / name).string(); };
  using archive::test::ZipTestEntry;
  using archive::test::bytes_of;
  // One folder, one file of 5 bytes and one empty file. The expected "2 5" shows that the folder
  // is not counted as a tested entry but the empty file is.
  archive::test::write_zip_file(path("ok.zip"), {{"d/", {}}, {"d/a.txt", bytes_of("hello")}, {"e", {}}});
  // The copies have identical bytes, so the differing types JAR and SFX come from the file
  // extension, whatever its letter case.
  stdfs::copy_file(path("ok.zip"), path("OK.JAR"));
  stdfs::copy_file(path("ok.zip"), path("tool.exe"));
  write_file(path("not-zip.exe"), "MZ not a zip");
  archive::test::write_zip_file(path("crc.zip"), {{"bad.txt", bytes_of("data"), 0, {}, {}, {}, 0x1234}});
  // Only b.txt is encrypted, so one locked member is enough to make the archive need a password.
  // With the right one, 1 byte and 6 bytes give "ZIP 2 7".
  archive::test::write_zip_file(path("locked.zip"),
                                {{"a.txt", bytes_of("a")}, {"b.txt", bytes_of("secret"), 0, {}, "pw"}});
  // Deflate entries whose headers lie about the size they inflate to, both ways.
  const auto deflated_lie = [&](std::string_view name, std::size_t real, std::uint64_t declared) {
    const std::vector<std::uint8_t> content(real, 'z');
    archive::test::write_zip_file(path(name), {{.name = "lie.txt", .content = content, .method = 8,
                                                .packed = archive::test::raw_deflate(content),
                                                .declared_size = declared}});
  };
  // The first inflates to 5000 bytes where 1000 are declared, so reading must stop with the
  // "exceeds" error. The second ends after 1000 of the promised 5000 bytes and must fail as well,
  // not pass as a short file.
  deflated_lie("longer.zip", 5000, 1000);
  deflated_lie("shorter.zip", 1000, 5000);

  // An empty password counts as none given and asks for one, while a wrong password has its own
  // code; both codes carry the full path after the bar. The last two files do not exist, so their
  // errors show which reader the extension selected, again regardless of case.
  const struct {
    std::string file;
    std::optional<std::string> password;
    std::string expected;  // "TYPE entries bytes", or the error text's start
  } cases[] = {
      {"ok.zip", std::nullopt, "ZIP 2 5"},
      {"OK.JAR", std::nullopt, "JAR 2 5"},
      {"tool.exe", std::nullopt, "SFX 2 5"},
      {"not-zip.exe", std::nullopt, "Failed to read archive: "},
      {"crc.zip", std::nullopt, "Failed to verify archive entry 'bad.txt': "},
      {"longer.zip", std::nullopt, "Failed to verify archive entry 'lie.txt': Archive entry exceeds its declared size: lie.txt"},
      {"shorter.zip", std::nullopt, "Failed to verify archive entry 'lie.txt': "},
      {"locked.zip", std::nullopt, "ARCHIVE_PASSWORD_REQUIRED|" + path("locked.zip")},
      {"locked.zip", std::string(), "ARCHIVE_PASSWORD_REQUIRED|" + path("locked.zip")},
      {"locked.zip", std::string("wrong"), "ARCHIVE_INVALID_PASSWORD|" + path("locked.zip")},
      {"locked.zip", std::string("pw"), "ZIP 2 7"},
      {"missing.7Z", std::nullopt, "Failed to open 7z: "},
      {"missing.RaR", std::nullopt, "Failed to open RAR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto result = run_archive_test(path(c.file), c.password);
    // Success and failure are folded into one string so that a single prefix check serves every
    // row. Matching just the start leaves the wording that follows an error prefix free.
    const std::string got = result ? fmt::format("{} {} {}", result->archive_type, result->entries_tested,
                                                 result->bytes_tested)
                                   : result.error().text();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    if (result) {
      EXPECT_TRUE(result->warnings.empty());
    }
  }
}

TEST(ArchiveTest, SevenZipAndRarAreDecodedInMemory) {
  tx::test::TempDir dir;
  write_file(dir.path() / "a.txt", "alpha");
  write_file(dir.path() / "empty", "");
  // -bd turns off the progress display and -y answers every prompt, so the tool cannot stop to
  // wait for input.
  const auto made = tx::test::run_process("/usr/bin/7zz", {"a", "-bd", "-y", (dir.path() / "t.7z").string(),
                                                       (dir.path() / "a.txt").string(), (dir.path() / "empty").string()},
                                      "");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  auto seven = run_archive_test((dir.path() / "t.7z").string(), std::nullopt);
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(seven->archive_type, "7ZIP");
  // As with ZIP, the empty file counts as an entry and adds no bytes, leaving the 5 of "alpha".
  EXPECT_EQ(seven->entries_tested, 2u);
  EXPECT_EQ(seven->bytes_tested, 5u);

  // 7-Zip can unpack RAR but not create it, so these archives are ready-made files, found through
  // a path defined at build time.
  const std::string fixtures = TX_ARCHIVE_FIXTURE_DIR;
  auto rar = run_archive_test(fixtures + "/stored5.rar", std::nullopt);
  ASSERT_TRUE(rar) << rar.error().text();
  EXPECT_EQ(rar->archive_type, "RAR");
  // A header that promises 5 GiB over 16 bytes of data.
  auto bad = run_archive_test(fixtures + "/huge4.rar", std::nullopt);
  // The "verify" prefix matters: the archive opens, and the failure is reported while its entry is
  // being decoded.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Failed to verify RAR entry: ")) << bad.error().text();
  // Nothing was written beside the archives or in the temporary folder.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.txt", "empty", "t.7z"}));
}

}  // namespace
}  // namespace tx::archive
