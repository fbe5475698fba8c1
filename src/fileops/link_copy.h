// A symbolic link copied as a link: its stored text is read and a new link
// with the same text is made under a hidden ".tx-link-{pid}-{n}.tmp" name in
// the destination folder, then renamed to the destination (refusing a taken
// name unless the destination is to be replaced). The target is never
// followed or copied.
#pragma once

#include <string>

#include "base/error.h"
#include "fileops/file_data_copy.h"

namespace tx::fileops {

// The stored text of a link, or the system's error.
Result<std::string> read_link_text(const std::string& path);
// The same for the link `name` in the open folder `folder_fd`; `path` names it in errors.
Result<std::string> read_link_text_at(int folder_fd, const std::string& name, const std::string& path);

// Errors: the system's; kind Exists when the destination name is taken
// under KeepExisting. The hidden link never remains.
Result<void> copy_symbolic_link(const std::string& source, const std::string& destination,
                                PublishMode mode);

// The same from a link's text already read.
Result<void> make_symbolic_link(const std::string& text, const std::string& destination,
                                PublishMode mode);

// Whether the destination is a link holding exactly the source's text. Only
// the text counts: whether it names a file or a folder may depend on items
// the copy has not reached yet.
Result<bool> link_copy_matches(const std::string& source, const std::string& destination);

}  // namespace tx::fileops
