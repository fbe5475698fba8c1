/*
 * Checks a copy's name against the platform's file name rule.
 */
#include "copyplan/copy_name.h"

#include "platform/file_name_rule.h"

namespace tx::copyplan {

Result<void> check_copy_name(std::string_view name) {
  if (!platform::is_valid_file_name(name)) return fail_text(ErrorKind::Invalid, std::string(kInvalidCopyName));
  return {};
}

Result<void> check_used_copy_name(std::span<const std::string> sources,
                                  const std::optional<std::string>& copy_as_name) {
  // With no name, or with zero or several sources, the name is not used and so passes unchecked.
  if (sources.size() != 1 || !copy_as_name) return {};
  return check_copy_name(*copy_as_name);
}

}  // namespace tx::copyplan
