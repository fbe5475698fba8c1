// A folder tree for the viewer tests, with its canonical root, and
// registration shorthands.
#pragma once

#include <filesystem>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "viewers/viewer_security.h"

namespace tx::viewer_test {

class ViewerTree {
 public:
  // canonical() resolves symlinks in the temp path, so at() and file() give real paths even where
  // the temp folder sits behind a link. It throws if the folder does not exist.
  ViewerTree() : root_(std::filesystem::canonical(dir_.path())) {}
  const std::filesystem::path& root() const { return root_; }
  std::string at(std::string_view relative) const { return (root_ / relative).string(); }
  std::string file(std::string_view relative, std::string_view bytes = "x") const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, bytes);
    return path.string();
  }
  std::string folder(std::string_view relative) const {
    std::filesystem::create_directories(root_ / relative);
    return (root_ / relative).string();
  }
  // The target is stored as given, so a relative one resolves from the link's own folder. Unlike
  // file(), this creates no parent folders; they must exist first.
  void link(std::string_view relative, const std::string& target) const {
    std::filesystem::create_symlink(target, root_ / relative);
  }

 private:
  // Must stay above root_: members initialize in declaration order, and canonical() needs this
  // folder to exist already.
  test::TempDir dir_;
  std::filesystem::path root_;
};

// "ok" or the failure's text.
inline std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().text(); }

// A registration made the way the command makes it.
inline viewers::ViewerResource registered(const std::string& path, bool directory) {
  // Lives only for this call, so the lambda below hands back a copy of the entry and not a
  // reference into it.
  viewers::ViewerSecurity security;
  auto made = viewers::register_viewer_resource(security, "main", "viewer-t", path, directory);
  if (!made) throw std::runtime_error("registration failed: " + made.error().text());
  return security.with_resources([](viewers::ViewerResources& r) { return r.at("viewer-t"); });
}

}  // namespace tx::viewer_test
