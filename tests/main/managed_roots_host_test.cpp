// Managed roots, label conflicts, overlays and pinned stacks through the
// headless host: the main window is answered, a viewer window is refused,
// and a folder without a store keeps having none.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_calls.h"
#include "json/json.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace managed_roots_host_test {

// The calls build on each other, and their leading numbers rise with that: 0 creates the store, 1
// detects it and pins a stack, 2 reads the pinned stack back as an overlay.
TEST(ManagedRootsThroughTheHost, MainWindowIsAnsweredAndViewersAreRefused) {
  test::TempDir folder;
  const auto root = (folder.path() / "root").string();
  const auto plain = (folder.path() / "plain").string();
  // Only the plain folder is made here; init_managed_root gets a root that does not exist yet. The
  // media files named below are never created either, so the answers rest on paths alone.
  std::filesystem::create_directories(plain);
  const auto db = root + "/.tx/metadata.sqlite";
  // An expected text starting with "err:" stands for a refusal, the others are the JSON of the
  // answer. The stack is pinned with absolute paths and comes back relative to the root: root +
  // "/a/IMG.JPG" becomes "a/IMG.JPG", also inside its id. A single wrong item, the 7 in itemPaths,
  // fails the whole call.
  test::expect_main_window_only({
      {0, "init_managed_root", {{"rootPath", root}, {"interopMode", nullptr}},
       R"({"rootPath":")" + root + R"(","dbPath":")" + db +
           R"(","available":true,"writable":true,"mode":"tx-only","message":null})"},
      {0, "list_label_conflicts", {{"rootPath", plain}}, "err:Metadata database is unavailable."},
      {0, "resolve_label_conflict", {{"rootPath", plain}, {"relPath", "a"}, {"selectedLabelId", "draft"}},
       "err:Metadata database is unavailable."},
      {1, "detect_managed_root", {{"path", root + "/a/IMG.CR2"}},
       R"({"rootPath":")" + root + R"(","dbPath":")" + db +
           R"(","available":true,"writable":true,"mode":"tx-only","message":null})"},
      {1, "detect_managed_root", {{"path", plain}}, "null"},
      {1, "pin_media_stack",
       {{"rootPath", root}, {"primaryPath", root + "/a/IMG.JPG"}, {"children", {root + "/a/IMG.CR2"}},
        {"kind", "raw-pair"}},
       "null"},
      {1, "list_label_conflicts", {{"rootPath", root}}, "[]"},
      {1, "resolve_label_conflict",
       {{"rootPath", root}, {"relPath", "a/IMG.CR2"}, {"selectedLabelId", "draft"}, {"expectedCurrentId", nullptr}},
       "err:That label is no longer a conflict candidate."},
      {2, "get_item_overlays", {{"rootPath", root}, {"itemPaths", {root + "/a/IMG.CR2"}}},
       R"({")" + root + R"(/a/IMG.CR2":{"path":")" + root +
           R"(/a/IMG.CR2","label":null,"tags":[],"stack":{"id":"manual:a/IMG.JPG","primaryPath":"a/IMG.JPG",)"
           R"("kind":"raw-pair","children":["a/IMG.CR2"],"autoDetected":false}}})"},
      {2, "get_item_overlays", {{"rootPath", root}, {"itemPaths", {root + "/x", 7}}},
       "err:invalid args `itemPaths` for command `get_item_overlays`: invalid type: integer `7`, expected a string"},
  });
  // Detecting, listing and resolving in the plain folder must not have created a store there.
  EXPECT_FALSE(std::filesystem::exists(plain + "/.tx"));
}

}  // namespace managed_roots_host_test
}  // namespace tx
