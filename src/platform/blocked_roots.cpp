/*
 * Tests a path against hidden folders in two passes: first by its bytes, then by comparing the
 * device and inode of the path and its ancestors with those recorded by the constructor. The
 * second pass costs a stat per level and is skipped when no root had an identity. A root that is
 * missing or is no directory takes part in the first pass only.
 */
#include "platform/blocked_roots.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/path_forms.h"

namespace tx::platform {

BlockedRoots::BlockedRoots(const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (!is_local_absolute_path(root)) continue;
    const std::string extended = to_extended_length_path(root);
    Root resolved;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(extended.c_str(), nullptr), &std::free);
    resolved.canonical = real ? std::string(real.get()) : extended;
    struct ::stat info {};
    if (::stat(resolved.canonical.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      resolved.has_identity = true;
      resolved.device = info.st_dev;
      resolved.inode = info.st_ino;
      any_identity_ = true;
    }
    roots_.push_back(std::move(resolved));
  }
}

bool BlockedRoots::hides(std::string_view resolved_path) const {
  for (const Root& root : roots_)
    if (is_same_or_inside_path(root.canonical, resolved_path)) return true;
  if (!any_identity_) return false;
  std::string ancestor(resolved_path);
  while (!ancestor.empty()) {
    struct ::stat info {};
    if (::stat(ancestor.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      for (const Root& root : roots_)
        if (root.has_identity && root.device == info.st_dev && root.inode == info.st_ino) return true;
    }
    const auto slash = ancestor.rfind('/');
    // From /a/b the walk goes to /a and then to /. Without the test for "/" the resize to 1 would
    // repeat that step for ever.
    if (slash == std::string::npos || ancestor == "/") break;
    ancestor.resize(slash == 0 ? 1 : slash);
  }
  return false;
}

}  // namespace tx::platform
