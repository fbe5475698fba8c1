// Where a plan may write: below the folder the copy was asked to copy into.
// A plan read back from its file is checked against that folder before the
// run starts, because the file may have been changed since it was written
// and the run creates and replaces whatever a destination names.
#pragma once

#include <string_view>

#include "base/error.h"
#include "copyplan/copy_plan_file_entry.h"

namespace tx::copyplan {

// Whether `path` is `destination` joined (as the planner joins names) with
// one or more components, none of them empty, "." or "..".
bool is_below_destination(std::string_view destination, std::string_view path);

// "Copy plan names a destination outside the copy's destination: {}" for an
// entry whose destination is not below `destination`.
Result<void> check_planned_destination(std::string_view destination, const CopyPlanEntry& entry);

}  // namespace tx::copyplan
