// Label workflows, item labels and tags through the headless host: the main
// window is answered, a viewer window is refused, and a root that is not an
// absolute path creates nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_calls.h"
#include "json/json.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

using test::host_call;
using test::run_host_calls;

TEST(MetadataThroughTheHost, MainWindowIsAnsweredAndViewersAreRefused) {
  test::TempDir folder;
  const auto root = (folder.path() / "root").string();
  const auto item = root + "/Trip/IMG.JPG";
  const json::Value tag = {{"id", "t1"}, {"name", "Urgent"}, {"slug", "urgent"}, {"color", "#f00"}};
  const json::Value label = json::Value::parse(
      R"(["mine",null,"Mine","#000","",1,null,null,true])");  // the array form of a label
  // Calls of one run may run at once (the writes of the first run, all on a
  // store made by whichever comes first, wait their turns); a call that reads
  // what another writes comes in the second run.
  test::expect_main_window_only({
      {0, "save_label_workflow", {{"rootPath", root}, {"workflowId", "w2"}, {"labels", json::Value::array({label})}}, "null"},
      {0, "advance_item_label", {{"rootPath", root}, {"itemPath", item}}, R"("draft")"},
      {0, "upsert_tag", {{"rootPath", root}, {"tag", tag}}, R"({"id":"t1","name":"Urgent","slug":"urgent","color":"#f00"})"},
      {1, "list_label_workflows", {{"rootPath", root}},
       R"([{"id":"default","name":"General","sortOrder":10},{"id":"w2","name":"General","sortOrder":100}])"},
      {1, "list_label_workflow", {{"rootPath", root}, {"workflowId", "w2"}},
       R"([{"id":"mine","workflowId":"w2","name":"Mine","color":"#000","description":"","sortOrder":1,"shortcut":null,"nextLabelId":null,"terminal":true}])"},
      {1, "set_item_label", {{"rootPath", root}, {"itemPath", item}, {"labelId", "archived"}}, "null"},
      {1, "set_item_tags", {{"rootPath", root}, {"itemPath", item}, {"tagIds", {"t1"}}, {"addOnly", nullptr}}, "null"},
      {1, "list_tags", {{"rootPath", root}}, R"([{"id":"t1","name":"Urgent","slug":"urgent","color":"#f00"}])"},
  });
}

TEST(MetadataThroughTheHost, FailuresAreTheBodiesTexts) {
  test::TempDir folder;
  const auto root = (folder.path() / "root").string();
  const auto relative = "tx-metadata-relative-root-" + std::to_string(::getpid());
  auto replies = run_host_calls({
      host_call(1, "list_tags", {{"rootPath", relative}}, "main"),
      host_call(2, "set_item_label", {{"rootPath", relative}, {"itemPath", relative + "/x"}}, "main"),
      host_call(3, "set_item_tags",
                {{"rootPath", root}, {"itemPath", root + "/x"}, {"tagIds", json::Value::array()}, {"addOnly", true},
                 {"removeOnly", true}},
                "main"),
      host_call(4, "advance_item_label", {{"rootPath", root}, {"itemPath", root + "2/x"}}, "main"),
      host_call(5, "upsert_tag", {{"rootPath", root}, {"tag", {{"id", "t"}}}}, "main"),
      host_call(6, "save_label_workflow", {{"rootPath", root}}, "main"),
  });
  EXPECT_EQ(replies[1]["err"], "The managed root must be an absolute folder path.");
  EXPECT_EQ(replies[2]["err"], "The managed root must be an absolute folder path.");
  EXPECT_FALSE(std::filesystem::exists(relative));
  EXPECT_EQ(replies[3]["err"], "Conflicting tag operations");
  EXPECT_EQ(replies[4]["err"], "Metadata path is outside its managed root");
  EXPECT_EQ(replies[5]["err"], "invalid args `tag` for command `upsert_tag`: missing field `name`");
  EXPECT_EQ(replies[6]["err"],
            "invalid args `labels` for command `save_label_workflow`: command save_label_workflow missing required "
            "key labels");
}

}  // namespace
}  // namespace tx
