/*
 * Words a failed item copy from its error alone; both paths are ignored.
 */
#include "fileops/copy_failure_text.h"

#include "fileops/shell_error_text.h"

namespace tx::fileops {

std::string describe_item_copy_failure(const std::string&, const std::string&, const Error& error) {
  return describe_item_error(error);
}

}  // namespace tx::fileops
