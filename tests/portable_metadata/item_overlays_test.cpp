// Item overlays: labels and tags from the store, media stacks detected from
// names, and stacks pinned by hand ahead of detected ones.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"
#include "portable_metadata/item_overlays.h"
#include "portable_metadata/media_stacks.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/stored_overlay_rows.h"
#include "store_fixture.h"

namespace tx::portable_metadata {
namespace item_overlays_test {

using test::result_text;

// "id primary: children" or "none" for one path.
std::string stack_text(const MediaStack* stack) {
  if (stack == nullptr) return "none";
  std::string text = stack->id + " " + stack->primary_path + ":";
  for (const auto& child : stack->children) text += " " + child;
  return text + (stack->auto_detected ? "" : " (pinned)");
}

TEST(MediaStackDetection, KindsPrimariesAndNameRules) {
  const std::string root = "/r";
  const struct {
    std::vector<std::string> paths;
    std::string stack;  // of the first path
  } cases[] = {
      {{"/r/IMG_0042.CR2", "/r/IMG_0042.JPG", "/r/IMG_0042.xmp"},
       "auto:raw-pair:img_0042 IMG_0042.JPG: IMG_0042.CR2 IMG_0042.JPG IMG_0042.xmp"},
      {{"/r/clip.srt", "/r/clip.mp4"}, "auto:media-companion:clip clip.mp4: clip.mp4 clip.srt"},
      {{"/r/movie.mkv", "/r/movie.jpg"}, "auto:media-companion:movie movie.jpg: movie.jpg movie.mkv"},
      {{"/r/IMG_1.HEIC", "/r/IMG_1.MOV"}, "auto:live-photo:img_1 IMG_1.HEIC: IMG_1.HEIC IMG_1.MOV"},
      {{"/r/IMG_1.JPG", "/r/IMG_1.MOV"}, "auto:media-companion:img_1 IMG_1.JPG: IMG_1.JPG IMG_1.MOV"},
      {{"/r/Photo.NEF", "/r/photo.jpg"}, "auto:raw-pair:photo photo.jpg: Photo.NEF photo.jpg"},
      {{"/r/a.avi", "/r/a.srt"}, "auto:media-companion:a a.avi: a.avi a.srt"},
      {{"/r/x/s.mp4", "/r/y/s.vtt/"}, "auto:media-companion:s x/s.mp4: x/s.mp4 y/s.vtt"},  // stems across folders
      {{"/r/a.jpg", "/r/a.jpg", "/r/a.cr2"}, "auto:raw-pair:a a.jpg: a.cr2 a.jpg a.jpg"},  // a path twice
      {{"/r/v.mp4", "/r/v"}, "none"},  // a folder named like the stem, but no companion extension
      {{"/r/v.mp4", "/r/v.nfo", "/r/v"}, "auto:media-companion:v v.mp4: v v.mp4 v.nfo"},
      {{"/r/notes.txt", "/r/notes.doc"}, "none"},
      {{"/r/a.cr2", "/r/a.nef"}, "none"},
      {{"/r/lone.jpg"}, "none"},
      {{"/", "/r/..", "/r/x/..", "/r/jpg"}, "none"},  // no file name, and ".." paths form no group
      {{"/r/.jpg", "/r/.jpg.mov"}, "none"},  // ".jpg" is all stem
      {{"/other/b.cr2", "/r/b.jpg"}, "auto:raw-pair:b b.jpg: /other/b.cr2 b.jpg"},  // outside: its whole path
      {{"/r/ΣΊΣΥΦΟΣ.JPG", "/r/σίσυφος.heic", "/r/σίσυφος.Mov"},
       "auto:media-companion:σίσυφος ΣΊΣΥΦΟΣ.JPG: ΣΊΣΥΦΟΣ.JPG σίσυφος.Mov σίσυφος.heic"},
      {{"/r/end.", "/r/end.mp4", "/r/end.srt"}, "auto:media-companion:end end.mp4: end. end.mp4 end.srt"},
  };
  for (const auto& c : cases) {
    const auto detected = detect_media_stacks(root, c.paths);
    EXPECT_EQ(stack_text(detected.for_request(0)), c.stack) << c.paths[0];
    for (std::size_t i = 1; i < c.paths.size(); ++i) {
      EXPECT_EQ(detected.for_request(i), detected.for_request(0)) << c.paths[i];
    }
  }
}

TEST(MediaStackDetection, FileNameParts) {
  const struct {
    std::string path;
    std::string parts;
  } cases[] = {
      {"/r/a.tar.gz", "a.tar gz"}, {"/r/a.", "a "}, {"/r/.hidden", ".hidden -"}, {"/r/name/", "name -"},
      {"/r/..", "none"},           {"/", "none"},   {"", "none"},               {"a.b", "a b"},
  };
  for (const auto& c : cases) {
    const auto parts = media_name_parts(c.path);
    const auto text = parts ? std::string(parts->stem) + " " + std::string(parts->extension.value_or("-")) : "none";
    EXPECT_EQ(text, c.parts) << c.path;
  }
}

class OverlayStore : public ::testing::Test {
 protected:
  OverlayStore() {
    root_.execute(
        "INSERT INTO tags VALUES ('t2', 'Two', 'two', '#2'), ('t1', 'One', 'one', '#1');"
        "INSERT INTO item_metadata VALUES ('a/pic.jpg', 'review', 't'), ('a/pic.cr2', 'gone', 't'), "
        "('a/none.txt', NULL, 't');"
        "INSERT INTO item_tags VALUES ('a/pic.jpg', 't2', 't'), ('a/pic.jpg', 'missing', 't'), "
        "('a/pic.jpg', 't1', 't')");
  }
  ItemOverlays overlays(const std::vector<std::string>& paths) {
    auto read = read_item_overlays(root_.root(), paths);
    EXPECT_TRUE(read) << result_text(read);
    return read ? std::move(*read) : ItemOverlays{};
  }
  std::string stack_of(const ItemOverlays& overlays, const std::string& path) {
    const auto& stack = overlays.at(path).stack;
    return stack_text(stack ? &*stack : nullptr);
  }
  test::MetadataRoot root_;
};

TEST_F(OverlayStore, LabelsAndTagsComeFromTheCatalogs) {
  const auto pic = root_.item("a/pic.jpg");
  const auto raw = root_.item("a/pic.cr2");
  const auto none = root_.item("a/none.txt");
  const auto outside = root_.root() + "-other/a/elsewhere.jpg";
  const auto got = overlays({pic, raw, none, outside, pic});
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got.at(pic).label);
  EXPECT_EQ(got.at(pic).label->name, "Review");
  EXPECT_EQ(got.at(pic).label->next_label_id, "approved");
  ASSERT_EQ(got.at(pic).tags.size(), 2u);  // by id, the unknown one left out
  EXPECT_EQ(got.at(pic).tags[0].name, "One");
  EXPECT_EQ(got.at(pic).tags[1].name, "Two");
  EXPECT_EQ(got.at(raw).label, std::nullopt);  // its label is not in the catalog
  EXPECT_EQ(got.at(none).label, std::nullopt);
  EXPECT_EQ(stack_of(got, raw), "auto:raw-pair:pic a/pic.jpg: a/pic.cr2 a/pic.jpg a/pic.jpg");

  // Outside the root nothing stored is looked up, even under a key that
  // would name an item inside.
  root_.execute("INSERT INTO item_metadata VALUES ('" + outside + "', 'draft', 't')");
  const auto alone = overlays({outside});
  EXPECT_EQ(alone.at(outside).label, std::nullopt);
  EXPECT_TRUE(alone.at(outside).tags.empty());
  EXPECT_TRUE(overlays({}).empty());
}

TEST_F(OverlayStore, PinnedStacksComeFirstAndARepinReplacesTheMembers) {
  const auto jpg = root_.item("s/IMG.JPG");
  const auto cr2 = root_.item("s/IMG.CR2");
  const auto xmp = root_.item("s/IMG.xmp");
  ASSERT_EQ(result_text(pin_media_stack(root_.root(), jpg, {cr2, xmp}, "my kind")), "ok");
  EXPECT_EQ(root_.tool_rows("SELECT id, primary_rel_path, kind, auto_detected FROM stacks"),
            std::vector<std::string>{"manual:s/IMG.JPG|s/IMG.JPG|my kind|0"});
  EXPECT_EQ(root_.tool_rows("SELECT stack_id, rel_path, sort_order FROM stack_items ORDER BY sort_order"),
            (std::vector<std::string>{"manual:s/IMG.JPG|s/IMG.CR2|0", "manual:s/IMG.JPG|s/IMG.xmp|1"}));
  auto got = overlays({jpg, cr2, xmp});
  EXPECT_EQ(stack_of(got, cr2), "manual:s/IMG.JPG s/IMG.JPG: s/IMG.CR2 s/IMG.xmp (pinned)");
  EXPECT_EQ(stack_of(got, xmp), stack_of(got, cr2));
  // The primary is no member of its own pin: it shows what detection finds.
  EXPECT_EQ(stack_of(got, jpg), "auto:raw-pair:img s/IMG.JPG: s/IMG.CR2 s/IMG.JPG s/IMG.xmp");

  // The same primary with a trailing "/" names the same stack; the new list
  // replaces the old one, and a member stays a member of another stack.
  ASSERT_EQ(result_text(pin_media_stack(root_.root(), xmp, {cr2}, "other")), "ok");
  ASSERT_EQ(result_text(pin_media_stack(root_.root(), jpg + "/", {jpg, xmp}, "raw-pair")), "ok");
  EXPECT_EQ(root_.tool_rows("SELECT stack_id, rel_path, sort_order FROM stack_items ORDER BY stack_id, sort_order"),
            (std::vector<std::string>{"manual:s/IMG.JPG|s/IMG.JPG|0", "manual:s/IMG.JPG|s/IMG.xmp|1",
                                      "manual:s/IMG.xmp|s/IMG.CR2|0"}));
  got = overlays({jpg, cr2});
  EXPECT_EQ(stack_of(got, jpg), "manual:s/IMG.JPG s/IMG.JPG: s/IMG.JPG s/IMG.xmp (pinned)");
  EXPECT_EQ(stack_of(got, cr2), "manual:s/IMG.xmp s/IMG.xmp: s/IMG.CR2 (pinned)");

  // A member named twice, or one outside the root, leaves the pin as it was.
  const std::string all_stack_rows =
      "SELECT id, primary_rel_path, kind, auto_detected, updated_at FROM stacks UNION ALL "
      "SELECT stack_id, rel_path, sort_order, '', '' FROM stack_items ORDER BY 1, 2";
  const auto before = root_.tool_rows(all_stack_rows);
  EXPECT_EQ(result_text(pin_media_stack(root_.root(), jpg, {cr2, cr2 + "/"}, "k")),
            "UNIQUE constraint failed: stack_items.stack_id, stack_items.rel_path");
  EXPECT_EQ(result_text(pin_media_stack(root_.root(), jpg, {"/elsewhere/IMG.CR2"}, "k")),
            "Metadata path is outside its managed root");
  EXPECT_EQ(result_text(pin_media_stack(root_.root(), "/elsewhere/IMG.JPG", {}, "k")),
            "Metadata path is outside its managed root");
  EXPECT_EQ(root_.tool_rows(all_stack_rows), before);

  // An empty pin keeps its row and shows on no overlay.
  ASSERT_EQ(result_text(pin_media_stack(root_.root(), jpg, {}, "k")), "ok");
  EXPECT_EQ(stack_of(overlays({jpg, xmp}), xmp), "none");
}

TEST_F(OverlayStore, AMemberRowWithoutItsStackFailsTheCall) {
  root_.execute("INSERT INTO stack_items VALUES ('manual:lost', 'a/pic.jpg', 0)");
  EXPECT_EQ(result_text(read_item_overlays(root_.root(), {root_.item("a/pic.jpg")})), "Query returned no rows");
}

// A listing larger than one run of keys, every kind of stored row among it:
// the rows read many keys at a time are the rows read one by one, and the
// reply written record by record is the text of the overlays' map.
TEST_F(OverlayStore, AListingReadAtOnceIsTheListingReadItemByItem) {
  std::string rows = "INSERT INTO item_metadata VALUES ('a/y.jpg', 'review', 't');"
                     "INSERT INTO item_tags VALUES ('a/pic.cr2', X'7431', 't'), ('a/pic.cr2', 't2', 't');"
                     "INSERT INTO stacks VALUES ('manual:b', 'a/pic.jpg', 'k', 0, 't'), ('manual:a', 'a/img_0003.jpg', 'j', 1, 't');"
                     "INSERT INTO stack_items VALUES ('manual:b', 'a/pic.jpg', 1), ('manual:b', 'a/img_0003.jpg', 0), "
                     "('manual:a', 'a/img_0003.jpg', 0), ('manual:a', 'a/img_0600.cr2', 1);";
  std::vector<std::string> paths = {root_.item("a/pic.jpg"), root_.item("a/pic.cr2"), root_.item("a/none.txt"),
                                    root_.item("a/y.jpg"), "/elsewhere/IMG_0001.CR2"};
  for (int i = 0; i < 620; ++i) {
    const auto name = fmt::format("a/img_{:04}.{}", i / 2, i % 2 ? "cr2" : "jpg");
    paths.push_back(root_.item(i % 7 ? name : fmt::format("a/IMG_{:04}.{}", i / 2, i % 2 ? "CR2" : "JPG")));
    if (i % 3 == 0) rows += fmt::format("INSERT INTO item_metadata VALUES ('{}', '{}', 't');", name, i % 2 ? "review" : "gone");
    if (i % 5 == 0) rows += fmt::format("INSERT INTO item_tags VALUES ('{}', 't1', 't'), ('{}', 't2', 't');", name, name);
  }
  root_.execute(rows);
  paths.push_back(paths[7]);  // a path twice

  std::vector<std::string> keys;
  for (const auto& path : paths) {
    if (auto key = relative_item_key(root_.root(), path); key && std::find(keys.begin(), keys.end(), *key) == keys.end())
      keys.push_back(*key);
  }
  const auto text_of = [](const std::vector<StoredItemRows>& read) {
    std::vector<std::string> texts;
    for (const auto& item : read) {
      texts.push_back(item.label_id.value_or("-") + " [" + fmt::format("{}", fmt::join(item.tag_ids, " ")) + "] " +
                      (item.pinned_stack ? json::to_text(*item.pinned_stack) : "-"));
    }
    return texts;
  };
  auto store = open_metadata_store(root_.root());
  ASSERT_TRUE(store) << result_text(store);
  const auto at_once = read_stored_rows_at_once(*store, keys);
  const auto one_by_one = read_stored_rows_one_by_one(*store, keys);
  ASSERT_TRUE(at_once && one_by_one) << result_text(at_once) << result_text(one_by_one);
  EXPECT_EQ(text_of(*at_once), text_of(*one_by_one));
  // The item in two stacks belongs to the first by id, as its own lookup finds.
  const auto both = std::find(keys.begin(), keys.end(), "a/img_0003.jpg") - keys.begin();
  EXPECT_EQ((*at_once)[both].pinned_stack->id, "manual:a");
  store = Result<platform::SqliteConnection>();

  const auto reply = read_item_overlays_reply(root_.root(), paths);
  ASSERT_TRUE(reply) << result_text(reply);
  EXPECT_EQ(*reply, json::to_text(overlays(paths)));
  EXPECT_EQ(read_item_overlays_reply(root_.root(), {}).value_or("failed"), "{}");
}

}  // namespace item_overlays_test
}  // namespace tx::portable_metadata
