// Media stacks the user pins by hand: a primary item, its ordered members
// and a kind, shown ahead of any stack detected from names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::portable_metadata {

// Stores the stack "manual:<primary key>" with exactly these members in this
// order, replacing an earlier pin of the same primary, in one transaction.
// A primary or member outside the root is refused (its key would name
// another item inside); a member named twice fails on the store's key.
Result<void> pin_media_stack(std::string_view root, std::string_view primary_path,
                             const std::vector<std::string>& children, std::string_view kind);

}  // namespace tx::portable_metadata
