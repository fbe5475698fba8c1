// Giving one local item a new name in the folder where it stands: a single
// quick call under an admission (so closing and update installation wait
// for it and refuse it), never replacing or removing an item that already
// has the new name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::core {
class Call;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

// Fails with "Source does not exist: {old_path}" (a link that leads nowhere
// included), "Cannot get parent directory", "Invalid new name: {new_name}"
// (empty, "." or "..", or holding "/" or NUL), the admission's refusal, or
// "Rename failed: {system text}" ("File exists (os error 17)" when the name
// is taken). The item's own name succeeds without a change.
Result<void> rename_local_item(operations::OperationRegistry& registry, const std::string& old_path,
                               std::string_view new_name);

// `rename_item_v2` {oldPath, newName}: the rename in the dispatch call
// itself; null, or its text.
void handle_rename_item_v2(core::Call& call);

}  // namespace tx::fileops
