// The context-learning database: a capped log of recorded actions and a
// table of usage counts, one file per configuration folder. Nothing is kept
// open between commands: each opens its own connection and drops it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/sqlite_database.h"

namespace tx::context {

inline constexpr std::string_view kContextStoreFileName = "context-learning.sqlite";

// The store's file in the configuration folder.
std::filesystem::path context_store_path(const std::filesystem::path& config_dir);

// Creates the folder, the file and the schema when missing, and adds the
// display column to files written before it existed.
Result<platform::SqliteConnection> open_context_store(const std::filesystem::path& path);

}  // namespace tx::context
