// The text the failure prompt shows for an item copy that failed.
#pragma once

#include <string>

#include "base/error.h"

namespace tx::fileops {

std::string describe_item_copy_failure(const std::string& source, const std::string& destination,
                                       const Error& error);

}  // namespace tx::fileops
