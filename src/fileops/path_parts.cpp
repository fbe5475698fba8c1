/*
 * Cuts and joins path texts at "/" without resolving them; only create_parent_folders touches the
 * disk. parent_folder and final_component drop trailing separators first, while
 * split_folder_and_name cuts the text as given, so "a/b/" yields folder "a/b" and an empty name.
 */
#include "fileops/path_parts.h"

#include <filesystem>
#include <system_error>

namespace tx::fileops {
namespace {

// Stops at one character, so "///" becomes "/" and not an empty text.
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

FolderAndName split_folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::string> parent_folder(std::string_view path) {
  const std::string_view trimmed = without_trailing_separators(path);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos || trimmed == "/") return std::nullopt;
  if (slash == 0) return std::string("/");
  // Trims again for doubled separators: "a//b" is cut at its second slash to "a/", which then
  // gives "a".
  return std::string(without_trailing_separators(trimmed.substr(0, slash)));
}

std::optional<std::string> final_component(std::string_view path) {
  const std::string_view trimmed = without_trailing_separators(path);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // A root trims to "/", which leaves an empty name here and so none.
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string item_name_of(std::string_view path) {
  return final_component(path).value_or(std::string(path));
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // An empty folder gets no separator: "" and "a" give "a", not "/a".
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::optional<std::string_view> name_directly_inside(std::string_view folder, std::string_view path) {
  if (folder.empty() || !path.starts_with(folder)) return std::nullopt;
  std::string_view rest = path.substr(folder.size());
  if (!folder.ends_with('/')) {
    // Without this test, folder "/a" would claim "/ab" as its own item.
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

Result<void> create_parent_folders(std::string_view path) {
  const auto parent = parent_folder(path);
  if (!parent) return {};
  std::error_code error;
  // A folder that already exists sets no error here.
  std::filesystem::create_directories(*parent, error);
  if (error) return fail_errno(error.value(), *parent);
  return {};
}

}  // namespace tx::fileops
