// The bodies of the metadata commands: the fixed registry of the four
// providers, one file's merged fields, many files at once, and the rough
// content class of a folder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/metadata_provider.h"
#include "platform/item_file_system.h"

namespace tx::media {

inline constexpr std::string_view kFileDoesNotExist = "File does not exist";
inline constexpr int kContentTypeEntryReads = 50;

using MetadataProviders = std::vector<std::unique_ptr<MetadataProvider>>;
// The replies: one file's fields, and each path's fields in a bulk request.
using FileMetadataReply = std::map<std::string, std::string, std::less<>>;
using BulkMetadataReply = std::map<std::string, FileMetadataReply, std::less<>>;

// Images, audio, video, then the NFO provider that every file is shown to.
MetadataProviders build_metadata_providers();

// Nothing when the file cannot be opened without recall (not even the
// every-file providers run); else the extension's provider, then those that
// take every file, later fields replacing earlier ones.
MetadataFieldMap collect_file_metadata(const MetadataProviders& providers, const std::string& path);

// The fields plus "size" (unless a provider gave one), "modified" and
// "created"; fails with "File does not exist" when the path cannot be
// examined.
Result<FileMetadataReply> read_file_metadata(const std::string& path);

// Each path that can be examined and yields fields, as received.
BulkMetadataReply read_bulk_metadata(const std::vector<std::string>& paths);

// "images", "videos", "audio", "code" or "generic" from at most 50 entry
// reads; files are never opened.
std::string_view classify_directory_content(
    const std::string& path, const platform::ItemFileSystem& items = platform::system_item_file_system());

}  // namespace tx::media
