// What kind of object a path names, read from its directory entry without
// following a final link: the copy engine copies links as links and checks
// its copies with it, folder synchronisation classifies items with it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "records/inspected_object.h"

namespace tx::fileops {

// A symbolic link is "symlink-directory" when its target is a folder and
// "symlink-file" otherwise (a dangling link too), with the reparse tag of
// links and its target exactly as stored; every other object is
// "regular-directory" or "regular-file" without a tag (special files
// included: they are never opened here). Trailing "/" steps are ignored, so
// "link/" is the link itself. Nothing else is read: no size, times or
// identity. Failures, with the path as given: "Cannot inspect {}: {}" and
// "Cannot read link {}: {}" (the system's text after the colon).
Result<records::InspectedPathObject> inspect_path_object(std::string_view path);

}  // namespace tx::fileops
