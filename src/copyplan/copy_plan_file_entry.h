// The entries a plan file holds are the copy run's own plan entries
// (fileops/copy_plan.h): one definition, so that what the planner writes and
// what the engine reads cannot drift apart.
#pragma once

#include "fileops/copy_plan.h"

namespace tx::copyplan {

using fileops::CopyPlanEntry;
using fileops::CopyPlanEntryKind;
using fileops::SourceSnapshot;
using fileops::SpecialEntryKind;

}  // namespace tx::copyplan
