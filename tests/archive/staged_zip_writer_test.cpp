// The edit writer over real archives: kept members come out byte for byte as
// they were stored (method, time, mode and data, methods libzip cannot write
// included), new entries carry the new-entry settings, the archive passes the
// usual tools, and the writer's refusals carry their fixed texts.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "archive/archive_edit_rules.h"
#include "archive/staged_zip_writer.h"
#include "edit_fixtures.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// Serves a string held in memory as a member source. Each read hands over as much as fits in the
// caller's buffer and moves the position on by that amount.
class TextPieces final : public MemberSource {
 public:
  explicit TextPieces(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // The position never passes the size, so the subtraction cannot wrap. Once all bytes are
    // handed out the count is 0, which ends the member.
    const std::size_t count = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

std::unique_ptr<MemberSource> bytes_source(std::string bytes) { return std::make_unique<TextPieces>(std::move(bytes)); }

void expect_tools_accept(const std::string& archive) {
  std::string refused_by;
  EXPECT_TRUE(test::tools_accept(archive, &refused_by)) << refused_by;
}

// Copies the members in index order and returns the first failure at once, leaving the later ones
// uncopied.
Result<void> keep_all(StagedZipWriter& writer, const EditSourceArchive& from) {
  for (std::uint64_t index = 0; index < from.entry_count(); ++index) TX_TRY(writer.keep_member(from, index));
  return {};
}

TEST(StagedZipWriter, KeptMembersComeOutAsStoredAndNewEntriesFollow) {
  ArchiveFolder folder;
  const std::string original = test::mixed_archive(folder);
  // Taken from the original before anything is written, as the text the staged archive is measured
  // against.
  const std::string before = test::describe_members(folder, original);
  const std::string staged = folder.path("staged.zip");
  std::uint64_t pieces = 0;
  {
    auto from = EditSourceArchive::open(original, "", "");
    ASSERT_TRUE(from) << from.error().text();
    // The hook counts its calls and lets each one through, so a count can show that it really ran.
    auto writer = StagedZipWriter::create(staged, [&](const EntryPiece&) -> Result<void> {
      ++pieces;
      return {};
    });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(keep_all(*writer, *from));
    const std::time_t when = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    ASSERT_TRUE(writer->add_folder("new", when));
    ASSERT_TRUE(writer->add_file("new/n.txt", bytes_source("fresh"), 5, when));
    ASSERT_TRUE(writer->finish());
  }
  const std::string after = test::describe_members(folder, staged);
  // A prefix match is enough because the kept members were written first; what follows the prefix
  // can only be the new entries.
  EXPECT_TRUE(after.starts_with(before)) << before << "\n----\n" << after;
  // The folder was added as "new" and is expected as "new/", stored (method 0) and with the
  // directory bit in its mode, while the file below is deflated (method 8).
  EXPECT_NE(after.find("new/ 0 (2023, 11, 14, 22, 13, 20) 0o40755"), std::string::npos) << after;
  EXPECT_NE(after.find("new/n.txt 8 (2023, 11, 14, 22, 13, 20) 0o100644"), std::string::npos) << after;
  EXPECT_GT(pieces, 4u);
  expect_tools_accept(staged);
}

TEST(StagedZipWriter, HeadersRewrittenInAndBehindTheWriteBufferLandInPlace) {
  // libzip goes back to every local header once the entry's data is
  // written: small entries find theirs still buffered, large ones already on
  // disk, and some straddle a flush. Stored random bytes keep the offsets
  // spread; the tools check every header against its data.
  ArchiveFolder folder;
  const std::string staged = folder.path("staged.zip");
  // Storing without compression keeps each entry's written size equal to its content, so the sizes
  // chosen below decide where the headers fall.
  auto writer = StagedZipWriter::create(staged, {}, {}, NewEntrySettings{.method = ZIP_CM_STORE, .level = 0});
  ASSERT_TRUE(writer);
  // A fixed start value gives the same sizes and bytes on each run, so a failure can be repeated.
  std::uint64_t state = 42;
  const auto next = [&state] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
  for (int i = 0; i < 150; ++i) {
    // Entries 7, 57 and 107 get 1,572,864 bytes plus up to 4,095 more; the others stay below
    // 40,000.
    const std::size_t size = i % 50 == 7 ? (3u << 19) + static_cast<std::size_t>(next() % 4096)
                                         : static_cast<std::size_t>(next() % 40'000);
    std::string bytes(size, '\0');
    // The top byte is taken because the low bits of a generator modulo 2^64 repeat after short
    // periods.
    for (char& c : bytes) c = static_cast<char>(next() >> 56);
    ASSERT_TRUE(writer->add_file(fmt::format("f{}.bin", i), bytes_source(std::move(bytes)), size, 0));
  }
  ASSERT_TRUE(writer->finish());
  auto written = EditSourceArchive::open(staged, "", "");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->entry_count(), 150u);
  expect_tools_accept(staged);
}

TEST(StagedZipWriter, NamesAlreadyWrittenAreRefusedWithTheDuplicateText) {
  ArchiveFolder folder;
  // The names that clash come from kept members, so the check has to cover those as well as
  // entries added new.
  const std::string original = folder.python_zip("a.zip", {{"x.txt", "x"}, {"dir/", ""}});
  auto from = EditSourceArchive::open(original, "", "");
  ASSERT_TRUE(from);
  auto writer = StagedZipWriter::create(folder.path("staged.zip"), {});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(keep_all(*writer, *from));
  // All three calls run before the loop body looks at the first result. Both spellings of the
  // folder must meet the kept "dir/".
  for (const auto& refused : {writer->add_file("x.txt", bytes_source("y"), 1, 0), writer->add_folder("dir", 0),
                              writer->add_folder("dir/", 0)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kDuplicateEntryName);
  }
}

TEST(StagedZipWriter, HookAndReadFailuresStopTheWriteWithTheirText) {
  ArchiveFolder folder;
  const std::string staged = folder.path("staged.zip");
  // Only the second entry is refused, so the write has already dealt with one entry when the hook
  // fails.
  auto writer = StagedZipWriter::create(staged, [](const EntryPiece& piece) -> Result<void> {
    if (piece.name == "stop.txt") return fail_text(ErrorKind::Cancelled, "Operation cancelled");
    return {};
  });
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_file("go.txt", bytes_source("go"), 2, 0));
  // Adding still succeeds here; the hook's refusal comes out of finish(), with its text unchanged.
  ASSERT_TRUE(writer->add_file("stop.txt", bytes_source("stop"), 4, 0));
  const auto finished = writer->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "Operation cancelled");
  // The staged file stays for the edit to judge (only a cancelled edit
  // deletes it); libzip leaves no file of its own.
  EXPECT_TRUE(std::filesystem::exists(staged));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path("")), {}), 2)  // tmp/ and staged.zip
      << "libzip's temporary file was left behind";
}

TEST(StagedZipWriter, EntriesPastFourGibibytesAreRefused) {
  ArchiveFolder folder;
  auto writer = StagedZipWriter::create(folder.path("staged.zip"), {});
  ASSERT_TRUE(writer);
  // The source is empty, so the refusal can rest only on the declared size, one byte over the
  // limit.
  const auto refused = writer->add_file("big.bin", bytes_source(""), kMaxPlainEntrySize + 1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kLargeFileNotSet);
  // Exactly the limit is still accepted. finish() is not called, so the declared size is never
  // held against the empty source.
  EXPECT_TRUE(writer->add_file("edge.bin", bytes_source(""), kMaxPlainEntrySize, 0));
}

TEST(StagedZipWriter, AnArchiveLeftWithoutEntriesIsAnEmptyArchive) {
  ArchiveFolder folder;
  const std::string staged = folder.path("staged.zip");
  auto writer = StagedZipWriter::create(staged, {});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->finish());
  // 22 bytes is the length of a ZIP end record without a comment, so the file holds nothing else.
  EXPECT_EQ(std::filesystem::file_size(staged), 22u);
  EXPECT_TRUE(EditSourceArchive::open(staged, "", ""));
}

TEST(StagedZipWriter, DosFieldsComeFromUtcAndClampOutsideTheirRange) {
  using Fields = std::pair<std::uint16_t, std::uint16_t>;
  // The date packs years since 1980, month and day: 2023 gives 43. The time packs hours, minutes
  // and seconds halved, so 22:13:20 ends in 10.
  EXPECT_EQ(dos_fields_utc(1'700'000'000), Fields((43 << 9) | (11 << 5) | 14, (22 << 11) | (13 << 5) | 10));
  // 1970 lies before the first DOS year, so the result is 1 January 1980 at midnight: year bits 0,
  // month 1, day 1.
  EXPECT_EQ(dos_fields_utc(0), Fields((1 << 5) | 1, 0));
}

}  // namespace
}  // namespace tx::archive
