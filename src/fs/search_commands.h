// The search commands of the file panel's search view.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// `search_files` { path, query, contentQuery?, isRegex, dateFrom?, dateTo?,
// sizeMin?, sizeMax? } -> [SearchHit]: the native walk, not registered,
// sending no events.
core::Task<void> handle_search_files(core::Call call);

// `search_files_v2` { request: SearchRequest } -> SearchResults
core::Task<void> handle_search_files_v2(core::Call call);

}  // namespace tx::fs
