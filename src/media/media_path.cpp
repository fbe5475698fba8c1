/*
 * Cuts paths into name, extension and folder by searching for the last slash and dot, without
 * touching the file system. The extension functions share one byte-level cut and differ in how
 * they lower the case.
 */
#include "media/media_path.h"

#include "json/utf8.h"
#include "platform/lowercase_text.h"

namespace tx::media {

std::string_view final_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> path_extension_bytes(std::string_view path) {
  const std::string_view name = final_component(path);
  // The last dot of ".." is at index 1, so the test below would let it through with an empty
  // extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> lowercase_path_extension(std::string_view path) {
  const auto extension = path_extension_bytes(path);
  if (!extension || !json::is_valid_utf8(*extension)) return std::nullopt;
  return platform::lowercase_text(*extension);
}

std::optional<std::string> ascii_lowercase_path_extension(std::string_view path) {
  const auto extension = path_extension_bytes(path);
  if (!extension || !json::is_valid_utf8(*extension)) return std::nullopt;
  std::string lowered(*extension);
  for (char& c : lowered) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::optional<std::string> parent_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/a.mp3" the cut below would give an empty string instead of the root.
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

}  // namespace tx::media
