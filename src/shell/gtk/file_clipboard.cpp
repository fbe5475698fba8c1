/*
 * Builds the three clipboard texts in one pass over the paths.
 */
#include "shell/gtk/file_clipboard.h"

#include <glib.h>

namespace tx::shell::gtk {
namespace {

std::string file_uri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // The conversion fails for a relative path, for one; the path then goes in without
  // percent-encoding.
  if (!uri) return "file://" + path;
  std::string text(uri);
  g_free(uri);
  return text;
}

}  // namespace

FileClipboardContents file_clipboard_contents(const std::vector<std::string>& paths,
                                              ClipboardEffect effect) {
  FileClipboardContents contents;
  contents.copied_files = effect == ClipboardEffect::Move ? "cut" : "copy";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string uri = file_uri(paths[i]);
    contents.copied_files += "\n" + uri;
    contents.uri_list += uri + "\r\n";
    if (i > 0) contents.text += '\n';
    contents.text += paths[i];
  }
  return contents;
}

}  // namespace tx::shell::gtk
