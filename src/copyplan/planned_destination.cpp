/*
 * Compares the paths of a plan with the copy's destination as text alone, without asking the file
 * system, so it also works for targets that do not exist yet.
 */
#include "copyplan/planned_destination.h"

#include <fmt/format.h>

#include "fileops/path_parts.h"

namespace tx::copyplan {

bool is_below_destination(std::string_view destination, std::string_view path) {
  const std::string prefix = fileops::join_path(destination, "");
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  // A NUL ends the path for every system call: "dest/\0x" would name the
  // destination itself.
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return false;
  // Goes through the components from left to right: "a/b" passes at "b", the last one, while
  // "a/../b" stops at ".." and "a/" at the empty part after its slash.
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<void> check_planned_destination(std::string_view destination, const CopyPlanEntry& entry) {
  if (is_below_destination(destination, entry.destination)) return {};
  return fail_text(ErrorKind::Invalid,
                   fmt::format("Copy plan names a destination outside the copy's destination: {}",
                               entry.destination));
}

}  // namespace tx::copyplan
