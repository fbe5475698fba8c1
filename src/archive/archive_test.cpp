/*
 * Checks an archive by decoding its entries and discarding the bytes, keeping only totals.
 * run_archive_test picks the route from the lower-cased path ending: 7z and RAR are walked in
 * stream order, and everything else is opened as a ZIP and visited by index. Either route returns
 * at its first failure, so an error carries no partial counts. The password reaches only the ZIP
 * route. handle_test_archive hands the whole to run_test_archive as a job.
 */
#include "archive/archive_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "archive/archive_job_commands.h"
#include "archive/libarchive_reader.h"
#include "archive/unpack_bounds.h"
#include "archive/zip_reader.h"

namespace tx::archive {

namespace {

constexpr std::size_t kTestChunkBytes = 1 << 20;

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// from 0x80 up would be where char is signed. The folded copy serves suffix comparison only;
// archives are opened by the path as given.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads the member to its end through the bounds reads and extraction keep,
// so an entry that holds more or less than its headers declare fails here as
// it fails there; the checks (CRC, password) run as it is read.
Result<std::uint64_t> drain(MemberSource& member, std::uint64_t declared, std::string_view entry) {
  return drain_member(member, declared, entry, [](std::span<const std::uint8_t>) -> Result<void> { return {}; },
                      kTestChunkBytes);
}

// Without a declared size there is nothing to hold the content to.
Result<std::uint64_t> drain_unbounded(MemberSource& member) {
  std::vector<std::uint8_t> buffer(kTestChunkBytes);
  // A read of zero bytes ends the loop, so an empty entry gives 0. A read error returns at once
  // and the total so far is dropped.
  std::uint64_t total = 0;
  while (const std::size_t got = TX_TRY(member.read(buffer))) total += got;
  return total;
}

// The label for the result, then three format strings, each with one {} for the error text.
struct StreamTexts {
  std::string_view type;
  std::string_view open_failed;
  std::string_view read_failed;
  std::string_view verify_failed;
};

constexpr StreamTexts kSevenZipTexts{"7ZIP", "Failed to open 7z: {}", "Failed to verify 7z archive: {}",
                                     "Failed to verify 7z archive: {}"};
constexpr StreamTexts kRarTexts{"RAR", "Failed to open RAR: {}", "Failed to read RAR entry: {}",
                                "Failed to verify RAR entry: {}"};

// The form is parsed at run time, so the compiler does not check it; a placeholder beyond the
// single argument would throw.
std::unexpected<Error> failed(std::string_view form, const Error& error) {
  return fail_text(ErrorKind::Corrupt, fmt::format(fmt::runtime(form), error.text()));
}

Result<records::ArchiveTestResult> test_stream_archive(const std::string& path, ArchiveKind kind,
                                                       const StreamTexts& texts) {
  auto archive = StreamArchive::open(path, kind);
  if (!archive) return failed(texts.open_failed, archive.error());
  records::ArchiveTestResult result{std::string(texts.type), 0, 0, {}};
  for (;;) {
    auto entry = archive->next();
    if (!entry) return failed(texts.read_failed, entry.error());
    // An empty entry without an error marks the end of the archive. Folders are passed over and
    // not counted.
    if (!*entry) break;
    if ((*entry)->is_dir) continue;
    auto content = archive->content();
    auto bytes = (*entry)->size_known ? drain(*content, (*entry)->size, (*entry)->name) : drain_unbounded(*content);
    if (!bytes) return failed(texts.verify_failed, bytes.error());
    result.bytes_tested += *bytes;
    ++result.entries_tested;
  }
  return result;
}

// Code and path travel in one text, as in "ARCHIVE_PASSWORD_REQUIRED|/tmp/a.zip".
std::unexpected<Error> password_problem(std::string_view code, const std::string& path) {
  return fail_text(ErrorKind::Denied, fmt::format("{}|{}", code, path));
}

Result<records::ArchiveTestResult> test_zip_archive(const std::string& path, std::string_view type,
                                                    const std::optional<std::string>& password) {
  ZipArchive archive = TX_TRY(ZipArchive::open(path));
  // An empty password counts as none, so an encrypted entry then reports that one is required, not
  // that it is invalid.
  const bool has_password = password && !password->empty();
  records::ArchiveTestResult result{std::string(type), 0, 0, {}};
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto inspect_failed = [&](const Error& error) {
      return fail(entry_inspection_failure(index, error));
    };
    auto info = archive.entry_info(index);
    if (!info) return inspect_failed(info.error());
    const bool encrypted = archive.is_encrypted(index);
    if (encrypted && !has_password) return password_problem("ARCHIVE_PASSWORD_REQUIRED", path);
    // password is dereferenced only for an encrypted entry, and the check above has by then
    // returned if there was none.
    auto member = archive.open_entry(index, *info, encrypted ? password->c_str() : nullptr);
    if (!member) {
      if (is_wrong_password(member.error())) return password_problem("ARCHIVE_INVALID_PASSWORD", path);
      return inspect_failed(member.error());
    }
    // Folder entries are skipped only after opening, so a bad header or password on one still
    // fails the test, but they add nothing to the counts.
    if (info->name.ends_with('/') || info->name.ends_with('\\')) continue;
    auto bytes = drain(**member, info->size, info->name);
    if (!bytes) {
      // A wrong password of the weak scheme shows as damage; an entry out of its
      // bounds is damage whatever the password.
      if (data_failure_is_wrong_password(*info) && bytes.error().kind() != ErrorKind::TooLarge)
        return password_problem("ARCHIVE_INVALID_PASSWORD", path);
      return fail_text(ErrorKind::Corrupt,
                       fmt::format("Failed to verify archive entry '{}': {}", info->name, bytes.error().text()));
    }
    result.bytes_tested += *bytes;
    ++result.entries_tested;
  }
  return result;
}

}  // namespace

// The suffix is tested first, so other files are not opened here.
bool is_self_extracting_zip(const std::string& path) {
  return lower_ascii(path).ends_with(".exe") && ZipArchive::open(path).has_value();
}

Result<records::ArchiveTestResult> run_archive_test(const std::string& archive_path,
                                                    const std::optional<std::string>& password) {
  const std::string folded = lower_ascii(archive_path);
  if (folded.ends_with(".7z")) return test_stream_archive(archive_path, ArchiveKind::SevenZip, kSevenZipTexts);
  if (folded.ends_with(".rar")) return test_stream_archive(archive_path, ArchiveKind::Rar, kRarTexts);
  // The label does not affect decoding. "App.JAR" gives "JAR"; an .exe that does not open as a ZIP
  // gets "ZIP" and then fails in test_zip_archive.
  const std::string_view type = is_self_extracting_zip(archive_path) ? "SFX"
                                : folded.ends_with(".jar")            ? "JAR"
                                : folded.ends_with(".war")            ? "WAR"
                                                                      : "ZIP";
  return test_zip_archive(archive_path, type, password);
}

core::Task<void> handle_test_archive(core::Call call) {
  // Static storage keeps the table valid while the coroutine is suspended.
  static const ArchiveJobs jobs{.test = [](TestJobInput input) {
    return run_archive_test(input.archive_path, input.password);
  }};
  co_await run_test_archive(call, jobs);
}

}  // namespace tx::archive
