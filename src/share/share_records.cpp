/*
 * Finds a stored share profile by scanning the list in order; the result points into the caller's
 * `profiles` and is valid only while those values stay in place.
 */
#include "share/share_records.h"

#include <algorithm>

namespace tx::share {

const json::Value* find_share_profile_by_id(std::span<const json::Value> profiles,
                                            std::string_view id) {
  const auto found = std::find_if(profiles.begin(), profiles.end(), [id](const json::Value& entry) {
    if (!entry.is_object()) return false;
    const auto key = entry.find("id");
    return key != entry.end() && key->is_string() && key->get_ref<const std::string&>() == id;
  });
  return found == profiles.end() ? nullptr : &*found;
}

}  // namespace tx::share
