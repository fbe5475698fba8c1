// The delete's sink: a stage change becomes an immediate "op-progress", a
// record reaches the health log with the operation's digest and the
// renderer's heartbeat age.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fileops/delete_preparation_sink.h"
#include "json/json.h"
#include "operations/operation_health.h"
#include "operations/operations_fixture.h"

namespace tx::fileops {
namespace {

using operations::test::OperationsWorld;

// The two reports follow each other with no pause, so a sink that held back or merged reports
// arriving close together would leave fewer than two payloads.
TEST(DeletePreparationSink, AStageChangeIsSentAtOnce) {
  OperationsWorld world;
  const DeletePreparationSink sink = delete_preparation_event_sink(world.app(), "op-7");
  sink(DeletePreparationStageReport{"delete_counting", 0, 0});
  sink(DeletePreparationStageReport{"delete_checking_recycle", 12, 3400});  // inside 80 ms
  const auto payloads = world.payloads("op-progress");
  ASSERT_EQ(payloads.size(), 2u);
  const json::Value second = json::Value::parse(payloads[1]);
  EXPECT_EQ(second.at("op_id"), "op-7");
  EXPECT_EQ(second.at("operation"), "delete");
  EXPECT_EQ(second.at("stage"), "delete_checking_recycle");
  EXPECT_EQ(second.at("files_total"), 12);
  EXPECT_EQ(second.at("bytes_total"), 3400);
  EXPECT_EQ(second.at("current_file"), "");
  // Stage reports go to the renderer only; a line in the health log needs a json record, as in the
  // next test.
  EXPECT_TRUE(world.health_lines("delete_preparation").empty());
}

TEST(DeletePreparationSink, ARecordCarriesTheDigestAndTheHeartbeatAge) {
  struct Case {
    const char* name;
    HealthSnapshotReader health;
    std::optional<json::Value> age;  // none: the key is left out
  };
  // The reader decides between three results: without a reader the key is missing, a snapshot with
  // an age passes on 1234, and a snapshot lacking the age still writes the key, as null.
  const Case cases[] = {
      {"no health state", {}, std::nullopt},
      {"snapshot with an age",
       [] { return std::optional(json::Value::parse(R"({"heartbeatAgeMs":1234,"readySeen":true})")); },
       json::Value(1234)},
      {"snapshot without one",
       [] { return std::optional(json::Value::parse(R"({"readySeen":false})")); },
       json::Value(nullptr)},
  };
  for (const Case& c : cases) {
    OperationsWorld world;
    const DeletePreparationSink sink = delete_preparation_event_sink(world.app(), "op-7", c.health);
    sink(json::Value::parse(R"({"event":"step_started","opId":"op-7","step":"counting"})"));
    const auto lines = world.health_lines("delete_preparation");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const json::Value& details = lines[0].details;
    EXPECT_EQ(details.at("opId"), operations::hash_text_sha256_hex("op-7")) << c.name;
    EXPECT_EQ(details.at("step"), "counting") << c.name;
    // Presence is checked apart from the value, so a missing key and a null one cannot be taken
    // for each other.
    EXPECT_EQ(details.contains("heartbeatAgeMs"), c.age.has_value()) << c.name;
    if (c.age) {
      EXPECT_EQ(details.at("heartbeatAgeMs"), *c.age) << c.name;
    }
    // The record handed in holds the plain id under "opId", so the sink has to replace it with the
    // digest and not merely add one; the whole line is searched.
    EXPECT_EQ(lines[0].text.find("op-7"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tx::fileops
