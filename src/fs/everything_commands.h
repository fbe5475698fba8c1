// `detect_search_providers`: which search engines can be used right now.
#pragma once

#include <vector>

#include "core/call.h"
#include "fs/search_records.h"

namespace tx::fs {

// The native walk (always there), the desktop-search tool's IPC and its
// command-line program, in that order. Never fails; the tool's calls are
// bounded by their time limits.
std::vector<SearchProviderStatus> collect_search_provider_statuses();

void handle_detect_search_providers(core::Call& call);

}  // namespace tx::fs
