/*
 * Words the closing message of a file operation from its list of failure texts, with separate
 * wording for none, one and several.
 */
#include "fileops/operation_summary.h"

#include <fmt/format.h>

namespace tx::fileops {

std::string summarize_failures(std::string_view verb, const std::vector<std::string>& failures,
                               std::uint64_t processed) {
  // Returning here keeps front() below off an empty list, where it is undefined.
  if (failures.empty()) return fmt::format("{} completed", verb);
  if (failures.size() == 1) {
    return fmt::format("{} completed with 1 failure after processing {} item(s): {}", verb,
                       processed, failures.front());
  }
  return fmt::format("{} completed with {} failures after processing {} item(s). First failure: {}",
                     verb, failures.size(), processed, failures.front());
}

}  // namespace tx::fileops
