// Preparing queued requests on a real temporary tree and checking them again
// at claim time after the tree changed in the ways a waiting entry meets.
#include "operations/queued_operation_preparation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "operations/queued_identity_checks.h"
#include "operations/stored_request.h"
#include "test_support/temp_dir.h"

namespace tx::operations {
namespace {

namespace fs = std::filesystem;
using records::QueuedFileOperation;
using Kind = records::QueuedFileOperationKind;

// Takes requests through the two stages of waiting in a queue: a prepare function records the
// identities of the paths, json::to_json_value gives the stored form, and check_claimed_operation
// later compares that form with the disk. Tree supplies the folders, the requests and, in
// claim_after, the change between the two stages, so a record must be prepared before the change
// is made. text_of turns a result into one string, "pass" or the error's text, which lets one
// table hold successes and refusals. The last test leaves the disk aside and compares identities
// built in memory.
template <class T>
std::string text_of(const Result<T>& result) {
  return result ? "pass" : result.error().text();
}

// The claim check of the stored value and of the queue's text of it, which
// must agree, texts of refusals included.
std::string checked_both_ways(const json::Value& stored) {
  const std::string from_value = text_of(check_claimed_operation(stored));
  const StoredRequest kept(stored);
  EXPECT_EQ(text_of(check_claimed_operation(kept.text())), from_value) << kept.text();
  return from_value;
}

// A source folder with two files and an empty destination folder.
class Tree {
 public:
  Tree() {
    fs::create_directory(path("src"));
    fs::create_directory(path("dst"));
    write("src/a", "alpha");
    write("src/b", "bravo");
  }

  std::string path(std::string_view name) const { return (temp_.path() / name).string(); }
  void write(std::string_view name, std::string_view content) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
  }
  void set_mtime(std::string_view name, const struct timespec& time) const {
    const struct timespec times[2] = {time, time};
    // Sets the time of a link itself, not of its target. A failed ASSERT returns from this helper
    // alone, so the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  struct timespec mtime(std::string_view name) const {
    struct stat info {};
    EXPECT_EQ(::lstat(path(name).c_str(), &info), 0);
    return info.st_mtim;
  }

  QueuedFileOperation copy_of(std::vector<std::string> sources) const {
    return {.kind = Kind::Copy, .sources = std::move(sources), .destination = path("dst"),
            .profile_id = "p"};
  }

  // The stored value's check after `change` altered the tree; the queue's
  // text form of the value must be judged the same.
  std::string claim_after(const json::Value& stored, const std::function<void()>& change) const {
    change();
    return checked_both_ways(stored);
  }

 private:
  tx::test::TempDir temp_;
};

// Inheriting Tree gives each test its own folders and direct use of path(), write() and
// claim_after(). The table of tree changes needs a new tree for each row and makes a Tree itself
// instead.
class QueuedPreparation : public ::testing::Test, public Tree {};

// Each row prepares the same five sources on a new tree, makes one change and expects either a
// pass or a refusal naming the changed path. Links are judged as objects of their own: a target
// that appears later is no change, and new files in dst matter neither to the destination nor to
// the link that points at it.
TEST(QueuedPreparationChanges, LocalEntryAgainstTheChangedTree) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    const char* changed;  // "source" or "destination", or null when the check passes
    const char* name;     // the changed path
  };
  const Case cases[] = {
      {"nothing changed", [](auto&) {}, nullptr, nullptr},
      {"a file rewritten in place", [](auto& t) { t.write("src/a", "alpha, longer"); }, "source", "src/a"},
      {"a file touched", [](auto& t) { t.set_mtime("src/a", {.tv_sec = 5, .tv_nsec = 0}); }, "source",
       "src/a"},
      {"a file replaced by a rename with equal size and times",
       [](auto& t) {
         // The twin has the same size of 5 bytes and takes over the time of src/a before the
         // rename puts it in that place, so the path, size and time agree and the file id has to
         // tell the two apart.
         t.write("src/twin", "alpha");
         t.set_mtime("src/twin", t.mtime("src/a"));
         fs::rename(t.path("src/twin"), t.path("src/a"));
       },
       "source", "src/a"},
      {"a link pointed elsewhere",
       [](auto& t) {
         fs::remove(t.path("src/link"));
         fs::create_symlink("b", t.path("src/link"));
       },
       "source", "src/link"},
      {"a folder link replaced by the folder",
       [](auto& t) {
         fs::remove(t.path("src/folder-link"));
         fs::create_directory(t.path("src/folder-link"));
       },
       "source", "src/folder-link"},
      {"a dangling link whose target appeared", [](auto& t) { t.write("src/nowhere", "x"); }, nullptr,
       nullptr},
      {"the destination gained files", [](auto& t) { t.write("dst/new", "n"); }, nullptr, nullptr},
      {"the destination replaced by another folder",
       [](auto& t) {
         // Moving the old folder away instead of removing it keeps its inode in use, so the new
         // one cannot be given the same number.
         fs::rename(t.path("dst"), t.path("old-dst"));
         fs::create_directory(t.path("dst"));
       },
       "destination", "dst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    // A FIFO among the sources would hang the test if preparing or checking used a plain open for
    // reading, as that waits for a writer.
    ASSERT_EQ(::mkfifo(tree.path("src/fifo").c_str(), 0600), 0);
    fs::create_symlink("a", tree.path("src/link"));
    fs::create_directory_symlink("../dst", tree.path("src/folder-link"));
    fs::create_symlink("nowhere", tree.path("src/dangling"));
    auto prepared = prepare_local_operation(
        tree.copy_of({tree.path("src/a"), tree.path("src/fifo"), tree.path("src/link"),
                      tree.path("src/folder-link"), tree.path("src/dangling")}));
    ASSERT_TRUE(prepared) << prepared.error().text();
    const json::Value stored = json::to_json_value(*prepared);
    const std::string expected =
        c.changed == nullptr
            ? "pass"
            : fmt::format("Queued {} changed while waiting: {}", c.changed, tree.path(c.name));
    EXPECT_EQ(tree.claim_after(stored, [&] { c.change(tree); }), expected);
  }
}

TEST_F(QueuedPreparation, LocalPreparationRefusals) {
  const std::string missing = path("src/missing");
  struct Case {
    const char* what;
    QueuedFileOperation request;
    std::string expected;
  };
  // Breaks two rules at once, with a copy that deletes permanently and a relative source, so the
  // text shows which check runs first.
  QueuedFileOperation invalid_and_relative = copy_of({"relative"});
  invalid_and_relative.permanent_delete = true;
  // The source is missing and the destination has the wrong form. An os error here would mean that
  // the source was opened before the destination's form was checked.
  QueuedFileOperation device_destination = copy_of({missing});
  device_destination.destination = "DEVICE://phone/x";
  QueuedFileOperation drive_letter = copy_of({"C:/a"});
  const Case cases[] = {
      {"the validator speaks first", invalid_and_relative, "Invalid destination or delete policy"},
      {"a relative source", copy_of({"relative"}), "Queued local operations require absolute local paths"},
      {"a source inside an archive, after a valid one",
       copy_of({path("src/a"), path("x.zip") + "::in"}),
       "Queued local operations require absolute local paths"},
      {"every path is checked before any is opened", device_destination,
       "Queued local operations require absolute local paths"},
      {"a drive letter is not absolute here", drive_letter,
       "Queued local operations require absolute local paths"},
      {"a missing source, later ones not opened", copy_of({missing, "/proc/nonexistent"}),
       "Cannot inspect queued item: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_of(prepare_local_operation(c.request)), c.expected);
  }
}

TEST_F(QueuedPreparation, LocalFormsOfDeletesAndRepeatedSources) {
  QueuedFileOperation remove{.kind = Kind::Delete, .sources = {path("src/a"), path("src/a")},
                             .profile_id = "p"};
  const auto prepared = prepare_local_operation(remove);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_FALSE(prepared->destination.has_value());
  // Repeated sources are not merged: the record holds one identity for each source of the request,
  // in step with it.
  ASSERT_EQ(prepared->sources.size(), 2U);
  EXPECT_EQ(prepared->sources[0], prepared->sources[1]);
  const json::Value stored = json::to_json_value(*prepared);
  EXPECT_TRUE(stored.at("destination").is_null());
  EXPECT_TRUE(stored.at("request").at("destination").is_null());
  EXPECT_EQ(checked_both_ways(stored), "pass");
}

TEST_F(QueuedPreparation, StoredValuesThatDoNotReadBack) {
  const auto prepared = prepare_local_operation(copy_of({path("src/a")}));
  ASSERT_TRUE(prepared);
  json::Value fewer = json::to_json_value(*prepared);
  // One source in the request against no identities: the two lists must be of equal length.
  fewer["sources"] = json::Value::array();
  json::Value routed = json::to_json_value(*prepared);
  // An unknown route does not get a message of its own; the value is read as a local record, which
  // has no such field.
  routed["route"] = "elsewhere";
  json::Value composite = routed;
  // Trades the fields of a local record for those of a composite one but leaves out
  // guardedOutputs, the field the refusal names.
  composite["route"] = "composite";
  composite["ownerToken"] = "owner-123";
  composite["localSources"] = json::Value::array();
  composite.erase("sources");
  composite.erase("destination");
  const std::pair<json::Value, std::string> cases[] = {
      {fewer, "Invalid queued identity record"},
      {routed, "unknown field `route`, expected one of `request`, `sources`, `destination`"},
      {composite, "missing field `guardedOutputs`"},
      {json::Value("text"), "invalid type: string \"text\", expected struct PreparedLocalOperation"},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.dump());
    EXPECT_EQ(checked_both_ways(stored), expected);
  }
}

TEST_F(QueuedPreparation, ProviderPreparation) {
  // src/a is plain text and no archive, which does not matter: the identity taken is that of the
  // file before the double colon.
  const std::string archive = path("src/a") + "::inner/x";
  QueuedFileOperation request = copy_of({"DEVICE://phone/p", archive, path("src/b"), archive});
  request.destination = "sftp-1://host/dir";
  const auto prepared = prepare_provider_operation(request, "owner-123");
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->route, "provider");
  // The device path has no local part and adds nothing. The three others keep their order, and the
  // archive named twice gives src/a twice.
  ASSERT_EQ(prepared->local_sources.size(), 3U);
  EXPECT_EQ(prepared->local_sources[0].first, path("src/a"));
  EXPECT_EQ(prepared->local_sources[1].first, path("src/b"));
  EXPECT_EQ(prepared->local_sources[2].first, path("src/a"));
  EXPECT_FALSE(prepared->local_destination.has_value());
  const json::Value stored = json::to_json_value(*prepared);
  EXPECT_EQ(stored.at("guardedOutputs"), json::Value::array());
  // Passing on the untouched tree first shows that the refusal in the next check comes from the
  // rewrite.
  EXPECT_EQ(claim_after(stored, [] {}), "pass");
  EXPECT_EQ(claim_after(stored, [&] { write("src/a", "archive rewritten"); }),
            "Queued source changed while waiting: " + path("src/a"));

  const auto only_provider = prepare_provider_operation(copy_of({"DEVICE://phone/p"}), "owner-123");
  ASSERT_TRUE(only_provider);
  EXPECT_TRUE(only_provider->local_sources.empty());
  ASSERT_TRUE(only_provider->local_destination.has_value());
  EXPECT_EQ(only_provider->local_destination->first, path("dst"));

  struct Case {
    const char* what;
    QueuedFileOperation request;
    std::string token;
    std::string expected;
  };
  // Lengths 7 and 129 lie just outside the accepted range and 128 just inside it. The row that
  // passes has the same request as the rows with refused tokens, so the token decides.
  const Case refusals[] = {
      {"a token of 7", copy_of({path("src/a")}), "owner-1", "Invalid provider owner token"},
      {"a token of 129", copy_of({path("src/a")}), std::string(129, 'o'), "Invalid provider owner token"},
      {"a token with _", copy_of({path("src/a")}), "owner_123", "Invalid provider owner token"},
      {"a token of 128", copy_of({path("src/a")}), std::string(128, 'o'), "pass"},
      {"a drive-relative source", copy_of({"C:foo"}), "owner-123",
       "Queued provider operations require absolute or provider paths"},
      {"a relative archive", copy_of({"x.zip::in"}), "owner-123",
       "Queued provider operations require absolute or provider paths"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_of(prepare_provider_operation(c.request, c.token)), c.expected);
  }
}

TEST_F(QueuedPreparation, CompositeGuardedOutputs) {
  QueuedFileOperation pack{.kind = Kind::Pack, .sources = {path("src/a")}, .destination = path("dst"),
                           .profile_id = "p"};
  // Present before the preparation, so this folder gets an identity while the paths under it are
  // recorded without one.
  fs::create_directory(path("dst/present"));
  const std::vector<std::string> outputs = {path("dst/out.zip"), path("dst/present/inner/x"),
                                            path("dst/present/inner/y")};
  const auto prepared = prepare_composite_operation(pack, "owner-123", outputs);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->route, "composite");
  std::map<std::string, bool> guarded;
  // An output is guarded together with the folders between it and the destination, but not the
  // destination itself. A path that does not exist yet has no identity, and that absence is what
  // the claim check holds it to.
  for (const auto& [output, identity] : prepared->guarded_outputs) guarded[output] = identity.has_value();
  EXPECT_EQ(guarded, (std::map<std::string, bool>{{path("dst/out.zip"), false},
                                                  {path("dst/present"), true},
                                                  {path("dst/present/inner"), false},
                                                  {path("dst/present/inner/x"), false},
                                                  {path("dst/present/inner/y"), false}}));
  const json::Value stored = json::to_json_value(*prepared);
  // A new name in dst changes the folder's time, yet nothing guarded, so the record still passes.
  EXPECT_EQ(claim_after(stored, [&] { write("dst/unrelated", "u"); }), "pass");
  // out.zip was recorded as absent, so its mere appearance counts as a change.
  EXPECT_EQ(claim_after(stored, [&] { write("dst/out.zip", "z"); }),
            "Queued destination changed while waiting: " + path("dst/out.zip"));

  const auto refused = [&](std::vector<std::string> given, QueuedFileOperation request) {
    return text_of(prepare_composite_operation(std::move(request), "owner-123", given));
  };
  QueuedFileOperation to_device = pack;
  to_device.destination = "DEVICE://phone/x";
  std::vector<std::string> over_limit(kMaxGuardedOutputs + 1, path("dst/x"));
  std::vector<std::string> deep;  // 10,000 outputs, six new folders each
  // Each output gives six paths to guard, from the numbered folder down to e, so the list stands
  // for 60,000 different ones.
  for (int index = 0; index < 10'000; ++index) deep.push_back(path(fmt::format("dst/{}/a/b/c/d/e", index)));
  EXPECT_EQ(refused({path("dst")}, pack), "Queued output is outside its destination");
  EXPECT_EQ(refused({path("dst/")}, pack), "Queued output is outside its destination");
  // An output has to be written plainly below the destination: a dot dot part is refused, and so
  // is a single dot, even though dst/./x would stay inside.
  EXPECT_EQ(refused({path("dst/../src/a")}, pack), "Queued output is outside its destination");
  EXPECT_EQ(refused({path("dst/./x")}, pack), "Queued output is outside its destination");
  // dstx begins with the text of dst, so a match of prefixes has to end at a separator. The next
  // check shows that case counts.
  EXPECT_EQ(refused({path("dstx/a")}, pack), "Queued output is outside its destination");
  EXPECT_EQ(refused({path("DST/a")}, pack), "Queued output is outside its destination");
  EXPECT_EQ(refused({path("dst/a")}, to_device), "Missing queued destination");
  EXPECT_EQ(refused(over_limit, pack), "Too many queued output paths to validate");
  EXPECT_EQ(refused(deep, pack), "Too many queued output paths to validate");
  EXPECT_EQ(refused({path("dst/ok"), "relative/x"}, pack), "Queued output is outside its destination");
}

TEST(QueuedIdentityComparisons, WhichFieldsCount) {
  records::LocalObjectIdentity base{.volume_serial = 1, .size = 2, .last_write_time = 3,
                                    .attributes = 16, .object_kind = "regular-directory"};
  struct Case {
    const char* what;
    std::function<void(records::LocalObjectIdentity&)> change;
    // A full match needs each of the fields changed below to agree. A local destination may differ
    // in size, time and attributes, which can change as a folder is used, and a provider
    // destination in the reparse tag as well. With a double colon in its path, a provider
    // destination is held to a full match again.
    bool full, local_destination, provider_destination, archive_destination;
  };
  const Case cases[] = {
      {"equal", [](auto&) {}, true, true, true, true},
      {"size", [](auto& i) { i.size = 9; }, false, true, true, false},
      {"time", [](auto& i) { i.last_write_time = 9; }, false, true, true, false},
      {"attributes", [](auto& i) { i.attributes = 0; }, false, true, true, false},
      {"file id", [](auto& i) { i.file_id[3] = 1; }, false, false, false, false},
      {"volume", [](auto& i) { i.volume_serial = 2; }, false, false, false, false},
      {"kind", [](auto& i) { i.object_kind = "symlink-directory"; }, false, false, false, false},
      {"reparse tag", [](auto& i) { i.reparse_tag = 5; }, false, false, true, false},
      {"a link target gained", [](auto& i) { i.link_target = "/t"; }, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    records::LocalObjectIdentity now = base;
    c.change(now);
    EXPECT_EQ(same_identity(base, now), c.full);
    EXPECT_EQ(same_local_destination(base, now), c.local_destination);
    EXPECT_EQ(same_provider_destination(base, now, "/d"), c.provider_destination);
    EXPECT_EQ(same_provider_destination(base, now, "/d/x.zip::in"), c.archive_destination);
  }
  records::LocalObjectIdentity link = base;
  // Link targets are compared without repeated and trailing slashes, so /t//u/ equals /t/u, while
  // upper and lower case stay distinct.
  link.link_target = "/t//u/";
  records::LocalObjectIdentity same_place = base;
  same_place.link_target = "/t/u";
  EXPECT_TRUE(same_identity(link, same_place));
  same_place.link_target = "/t/U";
  EXPECT_FALSE(same_identity(link, same_place));
}

}  // namespace
}  // namespace tx::operations
