// Retiring what a confirmed move left behind: the kinds of metadata a
// journaled move did not carry are deleted from the source store for the
// items the recorded outcome confirms as moved, once they are gone from the
// source and their rows still equal the journaled versions. On any doubt
// nothing is deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kRecoveryItemNotFound = "Metadata recovery item was not found.";
inline constexpr std::string_view kCopiedSourcesKept = "Copied source assignments must not be retired.";
inline constexpr std::string_view kFileOutcomeMissing = "File outcome is not recorded.";
inline constexpr std::string_view kNoConfirmedMove = "No metadata items have a confirmed move outcome.";
inline constexpr std::string_view kSourceStillExists = "A source path still exists; assignments were retained.";
inline constexpr std::string_view kSourceUnchecked = "A source path could not be checked; assignments were retained.";
inline constexpr std::string_view kVersionsUnavailable =
    "Saved assignment versions are unavailable; assignments were retained.";
inline constexpr std::string_view kRetireStoreUnavailable =
    "Source metadata database is unavailable; assignments were retained.";
inline constexpr std::string_view kSourceMetadataChanged =
    "Source metadata changed; assignments were retained for review.";

Result<void> retire_omitted_assignments(const std::filesystem::path& journal, std::string_view operation_id,
                                        std::uint64_t index);

}  // namespace tx::portable_metadata
