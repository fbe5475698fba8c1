// The rules a plugin must pass to go out as an official catalog release:
// exactly the expected files, a manifest with numeric versions and an
// explicit, bounded permission list that covers its code, a bounded listing
// ("catalog.json") whose screenshots say how they were captured, and media
// that are small, static, well-formed PNG images. The same rules run on the
// files a pack collects and again on the archive as written, read back with
// a parser of our own so that nothing libzip smooths over (ZIP64 records, a
// comment, extra fields) slips through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::plugins {

// Entry name to bytes, ordered by the names' bytes.
using PackageFileSet = std::map<std::string, std::string>;

inline constexpr std::size_t kCatalogJsonByteLimit = 262'144;
inline constexpr std::size_t kOfficialScreenshotLimit = 8;
inline constexpr std::size_t kOfficialPermissionLimit = 64;
inline constexpr std::uint64_t kOfficialMediaByteLimit = 4'194'304;
inline constexpr std::size_t kPngByteLimit = 4'194'304;
inline constexpr std::uint32_t kPngSideLimit = 8192;
inline constexpr std::uint64_t kPngPixelLimit = 32'000'000;
inline constexpr std::size_t kPngDecodeAllocLimit = 268'435'456;
inline constexpr std::uint64_t kOfficialArchiveByteLimit = 16'777'216;
inline constexpr std::uint64_t kOfficialEntryLimit = 13;
inline constexpr std::uint64_t kOfficialExtractedByteLimit = 67'108'864;

inline constexpr std::string_view kCatalogTextFailure = "Catalog text is missing or exceeds its limit";

Result<void> validate_official_files(const PackageFileSet& files);
Result<void> verify_official_archive(const std::filesystem::path& package);
Result<void> check_package_png(std::string_view bytes, bool icon);
Result<void> check_catalog_text(std::string_view text, std::size_t max_characters, std::size_t max_bytes,
                                bool blank_allowed);
// Three dot-separated decimal parts without sign or leading zeros, each
// below 2^53.
bool is_numeric_version(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.f{1,3}]Z" in ASCII digits, a real calendar date.
bool is_utc_capture_time(std::string_view text);

}  // namespace tx::plugins
