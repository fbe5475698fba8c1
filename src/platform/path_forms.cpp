/*
 * Pure text tests on POSIX paths, with no access to the file system.
 */
#include "platform/path_forms.h"

namespace tx::platform {

std::string to_extended_length_path(std::string_view path) { return std::string(path); }

std::filesystem::path to_extended_length_path_string(const std::filesystem::path& path) {
  // Names are bytes here: a lossy text round trip would point at another file.
  return path;
}

std::string_view strip_extended_length_prefix(std::string_view path) { return path; }

bool is_same_or_inside_path(std::string_view root, std::string_view candidate) {
  // Dropping trailing slashes turns the root "/" into an empty text; "/a" still counts as inside,
  // since its byte 0 is a slash.
  const auto comparison_form = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  const auto r = comparison_form(root);
  const auto c = comparison_form(candidate);
  if (c == r) return true;
  return c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/';
}

bool is_local_absolute_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // A "::" anywhere rejects the path, even within a plain file name.
  if (path.find("::") != std::string_view::npos) return false;
  return path.front() == '/';
}

bool is_modern_image_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Unlike the MIME lookup, a leading dot counts here: a file named ".avif" has the extension
  // "avif".
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "avif" || extension == "jxl";
}

}  // namespace tx::platform
