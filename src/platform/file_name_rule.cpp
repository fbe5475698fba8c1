/*
 * Tests the bytes of a name alone, without touching the disk.
 */
#include "platform/file_name_rule.h"

namespace tx::platform {

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 2 keeps the NUL in the searched set.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tx::platform
