// The identity of the object a local path names, taken without following a
// final link, so that the queue can later tell whether the path still names
// the same, unchanged object.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "records/local_object_records.h"

namespace tx::operations {

// volume_serial is the device id; file_id is the inode number (bytes 0-7)
// followed by what tells an inode's later reuse apart: its birth time folded
// to 32 bits (bytes 12-15) and, only where the file system keeps no birth
// time, its generation (bytes 8-11; files and folders only, as it needs the
// object opened for reading); each zero where it is not to be had. Folders
// and links have size 0. Failures: "Cannot inspect queued item: {}",
// "Cannot identify queued item: {}", "Cannot read link {path}: {}".
Result<records::LocalObjectIdentity> inspect_queued_item(std::string_view path);

}  // namespace tx::operations
