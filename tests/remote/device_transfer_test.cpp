// Device transfers through their command, with the fault provider in front
// of test devices: each way an operation ends, the events it sends, and
// where items go.
#include <gtest/gtest.h>

#include <future>

#include "json/value.h"
#include "operations/operation_registry.h"
#include "remote/device_transfer.h"
#include "support/device_fault_provider.h"
#include "support/device_fixture.h"
#include "test_support/app_fixture.h"

namespace tx::remote {
namespace {

using Fault = device_test::FaultProvider::Fault;

// Runs device commands against an on-disk "Phone" with provider_ answering for the device. The
// members are built in declaration order and each initializer needs what stands above it:
// registry_ is taken from fixture_, and in_place_ is handed provider_. On the way down in_place_
// goes first, while provider_ still exists.
class DeviceTransfer : public ::testing::Test {
 protected:
  // The body runs once all members are built. The files hold different texts, so a test can tell
  // from the content alone which source arrived.
  DeviceTransfer() {
    devices_.make_file("Phone", "a.txt", "alpha");
    devices_.make_file("Phone", "b.txt", "bravo");
    devices_.make_file("Phone", "c.txt", "charlie");
    devices_.make_file("Phone", "DCIM/x.jpg", "xray");
    std::filesystem::create_directories(local());
  }

  std::filesystem::path local() const { return devices_.outside(); }
  // Builds the path of something directly under Phone, file or folder. Device folders used as a
  // destination are built with devices_.path and a third argument of true instead.
  std::string item(const std::string& name) const { return devices_.path("Phone", {name}); }
  json::Value sources(std::initializer_list<std::string> names) const {
    json::Value list = json::Value::array();
    for (const auto& name : names) list.push_back(item(name));
    return list;
  }
  // Gives back the whole reply as text, "ok " and then the JSON, so tests can compare it exactly.
  // Tests that copy more than once, or look at one copy's events, pass their own op_id.
  std::string copy(json::Value list, const std::string& destination, const std::string& op_id = "op") {
    return fixture_.run("device_copy_items_v2",
                        {{"sources", std::move(list)}, {"destination", destination}, {"opId", op_id}});
  }
  // The events of one operation, as "event" or "event:detail".
  std::vector<std::string> events_of(const std::string& op_id) {
    std::vector<std::string> out;
    // The shell keeps the events of all operations of the test, so the id in the payload decides
    // which belong here; the recorded order is kept.
    for (const auto& event : fixture_.shell().recorded_events()) {
      const json::Value payload = json::Value::parse(event.payload_json);
      // The object check comes first, so the lookup by key is reached only for payloads that have
      // keys.
      if (!payload.is_object() || payload.value("op_id", std::string()) != op_id) continue;
      std::string line = event.event;
      if (event.event == "op-progress") line += ":" + payload["current_file"].get<std::string>();
      // A successful end carries a null error and stays a plain "op-complete"; a failed one reads
      // like "op-complete:Operation cancelled by user".
      if (event.event == "op-complete" && !payload["error"].is_null()) line += ":" + payload["error"].get<std::string>();
      out.push_back(std::move(line));
    }
    return out;
  }

  device_test::TestDevices devices_;
  tx::test::AppFixture fixture_;
  operations::OperationRegistry& registry_ = fixture_.app().states().manage<operations::OperationRegistry>();
  device_test::FaultProvider provider_{system_device_provider()};
  device_test::ProviderInPlace in_place_{provider_};
};

// The reply's tail from "success" on; the test puts the opening with completed_sources in front.
// The ~ delimiter is needed because item(s)" holds the two characters that would end a plain raw
// string.
constexpr std::string_view kDone =
    R"~("success":true,"message":"copy completed 2 item(s)","files_processed":2,"files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":false})~";

TEST_F(DeviceTransfer, ACopyIntoALocalFolderReportsEachItem) {
  // Two items are counted for two sources: DCIM is one item, however many files lie in it.
  EXPECT_EQ(copy(sources({"a.txt", "DCIM"}), local().string()), std::string(R"~(ok {"completed_sources":null,)~") + std::string(kDone));
  EXPECT_EQ(tx::test::read_file(local() / "a.txt"), "alpha");
  EXPECT_EQ(tx::test::read_file(local() / "DCIM" / "x.jpg"), "xray");
  // The lists must match exactly, so a second progress event, for DCIM or for x.jpg, would fail
  // the test.
  EXPECT_EQ(events_of("op"), (std::vector<std::string>{"op-start", "op-phase", "op-progress:a.txt",
                                                        "op-complete"}));
}

TEST_F(DeviceTransfer, AFolderOfManySmallFilesArrivesWhole) {
  // Its files are read ahead on the blocking pool and named in order.
  for (int i = 0; i < 40; ++i) devices_.make_file("Phone", fmt::format("Many/f{:02}.bin", i), std::string(i * 100, 'a' + i % 26));
  // (1 << 20) + 1 is 1048577 bytes, one more than 1 MiB. The small files run from 0 bytes (f00) to
  // 3900 (f39), so an empty file is among them.
  devices_.make_file("Phone", "Many/big.bin", std::string((1 << 20) + 1, 'z'));
  devices_.make_folder("Phone", "Many/inner");
  EXPECT_NE(copy(sources({"Many"}), local().string(), "many").find(R"("success":true)"), std::string::npos);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(tx::test::read_file(local() / "Many" / fmt::format("f{:02}.bin", i)), std::string(i * 100, 'a' + i % 26));
  EXPECT_EQ(std::filesystem::file_size(local() / "Many" / "big.bin"), (1u << 20) + 1);
  EXPECT_TRUE(std::filesystem::is_directory(local() / "Many" / "inner"));
  // 40 small files, big.bin and inner make 42; a leftover under any other name would raise the
  // count.
  EXPECT_EQ(tx::test::names_in(local() / "Many").size(), 42u);
}

// Each row stops a copy of three files at one call and compares the whole reply. Failing at the
// second gives 1 processed and 2 failed: b.txt, which was tried, and c.txt, which was not. Only
// the tried one is named in failed_items, and partial_success is true only when something was
// processed.
TEST_F(DeviceTransfer, OutcomeRowsForFailuresAndAborts) {
  const struct {
    Fault fault;
    int at;
    std::string_view outcome;
  } cases[] = {
      {Fault::Fail, 2,
       R"~(ok {"completed_sources":null,"success":false,"message":"Portable device is no longer available","files_processed":1,"files_failed":2,"partial_success":true,"failed_items":["B"],"user_cancelled":false})~"},
      {Fault::Abort, 1,
       R"~(ok {"completed_sources":null,"success":false,"message":"Portable device operation did not complete","files_processed":0,"files_failed":3,"partial_success":false,"failed_items":["A"],"user_cancelled":false})~"},
  };
  for (const auto& c : cases) {
    // The folder is emptied for each row: an a.txt left by the row before would make the next copy
    // fail for another reason, as copies do not replace files.
    std::filesystem::remove_all(local());
    std::filesystem::create_directories(local());
    // The number counts calls from here on, not from the start of the test: the second row sets 1
    // after the first row's calls and still expects a.txt to be the one that fails.
    provider_.fault_at(c.at, c.fault);
    std::string expected(c.outcome);
    // Swaps the placeholder "A" or "B", three characters with its quotes, for the quoted item
    // path, which is known only at run time. The path goes in unescaped, so it must hold nothing
    // that JSON would escape.
    expected.replace(expected.find(R"("B")") != std::string::npos ? expected.find(R"("B")") : expected.find(R"("A")"),
                     3, "\"" + item(c.at == 2 ? "b.txt" : "a.txt") + "\"");
    EXPECT_EQ(copy(sources({"a.txt", "b.txt", "c.txt"}), local().string()), expected);
    // Later sources are never attempted; a failed item leaves no half file.
    EXPECT_FALSE(std::filesystem::exists(local() / "c.txt"));
    EXPECT_FALSE(std::filesystem::exists(local() / "b.txt"));
    EXPECT_EQ(tx::test::names_in(local()).size(), c.at == 2 ? 1u : 0u);
  }
  // Data that breaks off midway leaves no file at all, under any name.
  std::filesystem::remove_all(local());
  std::filesystem::create_directories(local());
  provider_.fault_at(1, Fault::FailMidway);
  const std::string reply = copy(sources({"a.txt"}), local().string(), "midway");
  EXPECT_NE(reply.find(R"("message":"Portable device is no longer available")"), std::string::npos) << reply;
  EXPECT_TRUE(tx::test::names_in(local()).empty());
}

TEST_F(DeviceTransfer, CancelBeforeTheFirstItemAndDuringItemK) {
  // Before the first item: the flag is found set once the worker passed its
  // admission, so nothing is attempted.
  {
    operations::OperationControl control;
    // Set before the operation starts, which the command offers no way to do; that is why this
    // part calls run_device_file_operation itself with its own control.
    control.cancel();
    const DeviceTransferRequest request{.operation = "delete", .sources = {item("a.txt"), item("b.txt")}, .op_id = "early"};
    const auto outcome = run_device_file_operation(fixture_.app(), provider_, registry_, control, request);
    // Being cancelled is still an outcome, not an error; the lines below dereference it.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, "Operation cancelled by user");
    EXPECT_TRUE(outcome->user_cancelled);
    EXPECT_EQ(outcome->files_processed, 0u);
    EXPECT_EQ(outcome->files_failed, 2u);
    EXPECT_FALSE(outcome->partial_success);
    // Both items count as failed, yet none is named, because none was begun.
    EXPECT_TRUE(outcome->failed_items.empty());
    // The provider's calls add up over a test, so this check has to come before the copy below.
    EXPECT_TRUE(provider_.calls().empty());
  }
  // During item 2 of 3: the held call is cancelled through its stop token.
  provider_.fault_at(2, Fault::Hold);
  // The copy blocks while its second call is held, so it runs on another thread and leaves this
  // one free to cancel it.
  auto running = std::async(std::launch::async, [&] { return copy(sources({"a.txt", "b.txt", "c.txt"}), local().string(), "k"); });
  // Without this wait the cancel could arrive before item 2 began, and the counts below would
  // differ.
  provider_.wait_until_held();
  ASSERT_EQ(fixture_.run("cancel_operation", {{"opId", "k"}}), "ok true");
  ASSERT_EQ(running.wait_for(tx::test::wait_deadline()), std::future_status::ready) << "the cancelled copy never answered";
  // a.txt was finished, b.txt was under way and is named, c.txt was never begun and only counts: 1
  // processed, 2 failed.
  EXPECT_EQ(running.get(),
            R"~(ok {"completed_sources":null,"success":false,"message":"Operation cancelled by user","files_processed":1,"files_failed":2,"partial_success":true,"failed_items":[")~" +
                item("b.txt") + R"~("],"user_cancelled":true})~");
  EXPECT_EQ(tx::test::names_in(local()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(events_of("k").back(), "op-complete:Operation cancelled by user");
}

TEST_F(DeviceTransfer, AGoneDeviceOrUnbindableDestinationEndsWithoutAPhase) {
  // Only local() itself exists, and the copy is expected to fail rather than create the missing
  // folder.
  const std::string missing = (local() / "missing").string();
  EXPECT_EQ(copy(sources({"a.txt", "b.txt"}), missing, "dest"),
            R"~(ok {"completed_sources":null,"success":false,"message":"Portable device is no longer available","files_processed":0,"files_failed":2,"partial_success":false,"failed_items":[],"user_cancelled":false})~");
  // No op-phase between start and end: the operation stops before it turns to any item, which is
  // also why failed_items stays empty.
  EXPECT_EQ(events_of("dest"), (std::vector<std::string>{"op-start", "op-complete:Portable device is no longer available"}));
  // A device that goes away after the first item: the answer discards it.
  provider_.set_gone(false);
  const std::string into_device = devices_.path("Phone", {"DCIM"}, true);
  tx::test::write_file(local() / "one.txt", "1");
  tx::test::write_file(local() / "two.txt", "2");
  provider_.fault_at(1, Fault::None);
  // Built by hand because sources() makes only Phone paths, and this list mixes a local file with
  // a device item.
  json::Value list = json::Value::array();
  list.push_back((local() / "one.txt").string());
  list.push_back(item("a.txt"));
  provider_.set_gone(true);
  EXPECT_EQ(fixture_.run("device_copy_items_v2", {{"sources", list}, {"destination", into_device}, {"opId", "gone"}}),
            R"~(ok {"completed_sources":null,"success":false,"message":"Portable device is no longer available","files_processed":0,"files_failed":2,"partial_success":false,"failed_items":[],"user_cancelled":false})~");
}

// A delete of nothing succeeds and still sends its start, phase and completion. No opId is passed,
// so the id is read back from the first event.
TEST_F(DeviceTransfer, EmptySourcesAndMadeUpIds) {
  const std::string reply = fixture_.run("device_delete_items_v2", {{"sources", json::Value::array()}});
  EXPECT_EQ(reply, R"~(ok {"completed_sources":null,"success":true,"message":"delete completed 0 item(s)","files_processed":0,"files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":false})~");
  const auto events = fixture_.shell().recorded_events();
  // Stops here on a wrong count, since events[0] is read next.
  ASSERT_EQ(events.size(), 3u);
  const std::string id = json::Value::parse(events[0].payload_json)["op_id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("device-delete-")) << id;
  // "device-delete-" is 14 characters long, so the search starts right behind it and accepts
  // digits only.
  EXPECT_EQ(id.find_first_not_of("0123456789", 14), std::string::npos) << id;
  EXPECT_EQ(events_of(id), (std::vector<std::string>{"op-start", "op-phase", "op-complete"}));
}

// Only an explicit false goes to the trash; true, or no "permanent" argument at all, removes for
// good. The null row stands for leaving the argument out.
TEST_F(DeviceTransfer, TheRecycleChoiceAndADeviceWithoutTrash) {
  const struct {
    json::Value permanent;
    std::string_view call;
  } cases[] = {{false, "trash a.txt"}, {true, "remove a.txt"}, {nullptr, "remove a.txt"}};
  for (const auto& c : cases) {
    // The round before deleted the file, so each one makes it anew.
    devices_.make_file("Phone", "a.txt", "alpha");
    // Earlier rounds' calls stay in the list; this index is where the first call of the coming
    // delete will land.
    const std::size_t before = provider_.calls().size();
    json::Value args = {{"sources", sources({"a.txt"})}};
    if (!c.permanent.is_null()) args["permanent"] = c.permanent;
    EXPECT_NE(fixture_.run("device_delete_items_v2", args).find(R"("success":true)"), std::string::npos);
    EXPECT_EQ(provider_.calls().at(before), c.call);
    EXPECT_FALSE(std::filesystem::exists(devices_.device("Phone") / "a.txt"));
  }
  // Without a trash the item fails; it is not deleted for good instead.
  devices_.make_file("Phone", "a.txt", "alpha");
  provider_.set_without_trash(true);
  const std::string reply =
      fixture_.run("device_delete_items_v2", {{"sources", sources({"a.txt"})}, {"permanent", false}});
  EXPECT_NE(reply.find(R"("message":"Portable device is no longer available")"), std::string::npos) << reply;
  EXPECT_TRUE(std::filesystem::exists(devices_.device("Phone") / "a.txt"));
}

TEST_F(DeviceTransfer, CopiesAndMovesNeverReplaceAndMoveTheirSource) {
  tx::test::write_file(local() / "a.txt", "mine");
  const std::string reply = copy(sources({"a.txt"}), local().string(), "taken");
  // The name is taken, so the item is reported as failed and the local file keeps its own content.
  EXPECT_NE(reply.find(R"~("failed_items":[")~" + item("a.txt")), std::string::npos) << reply;
  EXPECT_EQ(tx::test::read_file(local() / "a.txt"), "mine");
  // A move within the device, and one from the device into a local folder.
  const std::string dcim = devices_.path("Phone", {"DCIM"}, true);
  EXPECT_NE(fixture_.run("device_move_items_v2", {{"sources", sources({"b.txt"})}, {"destination", dcim}})
                .find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(tx::test::read_file(devices_.device("Phone") / "DCIM" / "b.txt"), "bravo");
  EXPECT_FALSE(std::filesystem::exists(devices_.device("Phone") / "b.txt"));
  EXPECT_NE(fixture_.run("device_move_items_v2", {{"sources", sources({"c.txt"})}, {"destination", local().string()}})
                .find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(tx::test::read_file(local() / "c.txt"), "charlie");
  EXPECT_FALSE(std::filesystem::exists(devices_.device("Phone") / "c.txt"));
  // A folder never goes into itself.
  const std::string into_itself =
      fixture_.run("device_copy_items_v2", {{"sources", sources({"DCIM"})}, {"destination", dcim}});
  EXPECT_NE(into_itself.find(R"("success":false)"), std::string::npos) << into_itself;
}

}  // namespace
}  // namespace tx::remote
