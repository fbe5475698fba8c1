// The forms in which files on the clipboard reach other programs: file
// managers read a list marked copy or cut, most programs a URI list, text
// fields the plain paths.
#pragma once

#include <string>
#include <vector>

#include "shell/shell_types.h"

namespace tx::shell::gtk {

inline constexpr const char* kCopiedFilesTarget = "x-special/gnome-copied-files";
inline constexpr const char* kUriListTarget = "text/uri-list";

struct FileClipboardContents {
  std::string copied_files;  // "copy" or "cut", then one URI a line
  std::string uri_list;      // URIs ended by CR LF each
  std::string text;          // the paths as given, one a line
};

// Paths keep their order; each becomes a file:// URI with the bytes that
// need it percent-encoded. Paths must be absolute.
FileClipboardContents file_clipboard_contents(const std::vector<std::string>& paths,
                                              ClipboardEffect effect);

}  // namespace tx::shell::gtk
