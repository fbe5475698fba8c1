// `scan_duplicate_media` as the interface calls it: its refusals without an
// event, the lifecycle of the operation "analyze", the reply's JSON, cancel
// and pause from the registry's commands, and pictures that ImageMagick
// turned, mirrored, resized and re-encoded.
#include "duplicates/duplicate_scan_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "json/json.h"
#include "media/modern_image.h"
#include "operations/operations_fixture.h"
#include "scan_test_support.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx::duplicates_test {
namespace {

using operations::test::eventually;

// Each test runs a command by name and reads two things: the reply string, which is "ok " and JSON
// or "err " and a text, and the events the shell recorded on the way. The recorded events pile up
// over a whole test, so a test with several scans has to tell them apart by order or by operation
// id.
class ScanCommand : public ::testing::Test, public operations::test::OperationsWorld {
 protected:
  // The similar-picture scan takes a decode gate by reference, so the app's state gets one before
  // a test can run the command.
  ScanCommand() { app().states().manage<media::DecodeGate>(); }

  // Builds the request in its object form. The defaults ask for a recursive scan of both media
  // kinds under the id "op-1"; a test that starts another registered scan passes its own id.
  json::Value args(const std::string& root, std::string_view algorithm = {}, std::string op = "op-1") {
    json::Value request = json::Value::object();
    request["root"] = root;
    request["recursive"] = true;
    request["pictures"] = true;
    request["videos"] = true;
    request["includeCloudFiles"] = false;
    // An empty name leaves the key out instead of sending an empty string, which lets the command
    // pick its default; the replies below show that to be sha256-staged.
    if (!algorithm.empty()) request["algorithmId"] = std::string(algorithm);
    request["opId"] = std::move(op);
    json::Value out = json::Value::object();
    out["request"] = std::move(request);
    return out;
  }
  // Flattens the recorded events to names, with the phase or stage appended where there is one.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : shell().recorded_events()) {
      std::string name = event.event;
      const json::Value payload = json::Value::parse(event.payload_json);
      if (event.event == "op-phase") name += " " + payload["phase"].get<std::string>();
      if (event.event == "op-progress") name += " " + payload["stage"].get<std::string>();
      // Only neighbouring repeats are folded: two progress reports of one stage give one name, but
      // a stage that came back after another would be listed again. The number of reports may
      // therefore vary without breaking the expected order.
      if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
  }
  // Holds for a test's first scan only, since it expects exactly one op-complete. The count check
  // does not stop the test, so the empty case returns a null value instead of calling back() on an
  // empty vector.
  json::Value completion() {
    const auto completions = payloads("op-complete");
    EXPECT_EQ(completions.size(), 1u);
    return completions.empty() ? json::Value() : json::Value::parse(completions.back());
  }

  // Must stay ahead of the two members below: both are initialised from its path, and both are
  // destroyed before it.
  test::TempDir dir;
  // Points the cache folder into the test's own directory, so that fingerprints from the user's
  // real cache neither help nor get overwritten.
  test::EnvironmentOverride cache_home{"XDG_CACHE_HOME", (dir.path() / "cache-home").string()};
  // Only a path at this point. put() creates the folder along with the first file; a test that
  // needs it earlier creates it itself.
  fs::path root = dir.path() / "root";
};

// The three refusals at the start share one check for silence, so they have to run before the
// failing scan at the end, which does send events.
TEST_F(ScanCommand, RefusalsSendNoEvent) {
  fs::create_directories(root);
  EXPECT_EQ(run("scan_duplicate_media", args(root.string(), "SHA256-staged")),
            "err Unknown content intelligence strategy: SHA256-staged");
  // Eight elements where the array form takes nine; the operation id is the one left off.
  json::Value short_array = json::Value::parse(R"({"request": ["/m", true, true, false, false, null, null, false]})");
  EXPECT_TRUE(run("scan_duplicate_media", short_array).starts_with("err "));
  // Scans are refused for as long as the update holds the registry. It is released again below
  // because the last scan of this test has to get past registration.
  ASSERT_TRUE(registry_.begin_update_install());
  EXPECT_EQ(run("scan_duplicate_media", args(root.string())), "err UPDATE_OPERATIONS_ACTIVE");
  registry_.end_update_install();
  EXPECT_TRUE(shell().recorded_events().empty());
  // A failure after registration still completes and unregisters.
  auto no_kind = args(root.string());
  no_kind["request"]["pictures"] = false;
  no_kind["request"]["videos"] = false;
  EXPECT_EQ(run("scan_duplicate_media", no_kind), "err Select at least one media type");
  // The event carries the same text as the reply without its "err ", and user_cancelled stays
  // false so that a failure is not shown as a cancel.
  EXPECT_EQ(completion()["error"], "Select at least one media type");
  EXPECT_EQ(completion()["user_cancelled"], false);
  EXPECT_FALSE(registry_.get_operation_control("op-1"));
}

// All three files hold the same ten bytes. The text file counts as scanned (3) but not as media
// (2), while the picture and the video share a group because the exact method compares content and
// not kind.
TEST_F(ScanCommand, ExactScanReplyAndEvents) {
  put(root / "a.jpg", "0123456789");
  put(root / "b.mp4", "0123456789");
  put(root / "note.txt", "0123456789");
  // The array form, nine elements in the record's order.
  json::Value array_args = json::Value::object();
  array_args["request"] = json::Value::parse(
      fmt::format(R"(["{}", true, true, true, false, null, null, false, "op-1"])", root.string()));
  const std::string reply = run("scan_duplicate_media", array_args);
  // sha256sum prints the file name after the digest; 256 bits are 64 hex digits.
  const std::string digest = shell_output("printf 0123456789 | sha256sum").substr(0, 64);
  // Compared as text, so key names and their order are pinned too. The two modification times
  // differ on every run and are copied from the reply itself, after its "ok ". Two files of 10
  // bytes with one kept make 10 bytes reclaimable.
  EXPECT_EQ(reply, fmt::format(R"(ok {{"groups":[{{"id":"sha256:{0}","fileSize":10,"reclaimableBytes":10,)"
                               R"("files":[{{"path":"{1}/a.jpg","name":"a.jpg","size":10,"modified":"{2}",)"
                               R"("mediaKind":"picture"}},{{"path":"{1}/b.mp4","name":"b.mp4","size":10,)"
                               R"("modified":"{3}","mediaKind":"video"}}]}}],"stats":{{"scannedFiles":3,)"
                               R"("mediaFiles":2,"candidateFiles":2,"hashedFiles":2,"cachedFingerprints":0,)"
                               R"("calculatedFingerprints":0,"skippedOffline":0,"errors":0}},)"
                               R"("algorithm":{{"id":"sha256-staged","version":1,"exact":true}}}})",
                               digest, root.string(),
                               json::Value::parse(reply.substr(3))["groups"][0]["files"][0]["modified"].get<std::string>(),
                               json::Value::parse(reply.substr(3))["groups"][0]["files"][1]["modified"].get<std::string>()));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"op-start", "op-progress fingerprinting_candidates",
                                                     "op-progress verifying_exact_matches", "op-phase finalizing",
                                                     "op-complete"}));
  EXPECT_EQ(json::Value::parse(payloads("op-start")[0])["operation"], "analyze");
  const json::Value done = completion();
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["files_count"], 2);
  EXPECT_EQ(done["partial_success"], false);
  EXPECT_FALSE(registry_.get_operation_control("op-1"));
}

TEST_F(ScanCommand, EmptyFolderAndUnreadablePictures) {
  put(root / "notes.txt", "x");
  const std::string reply = run("scan_duplicate_media", args(root.string()));
  EXPECT_EQ(reply, R"(ok {"groups":[],"stats":{"scannedFiles":1,"mediaFiles":0,"candidateFiles":0,"hashedFiles":0,)"
                   R"("cachedFingerprints":0,"calculatedFingerprints":0,"skippedOffline":0,"errors":0},)"
                   R"("algorithm":{"id":"sha256-staged","version":1,"exact":true}})");
  // With no candidate neither progress stage is reported, yet the operation still starts,
  // finalizes and completes.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"op-start", "op-phase finalizing", "op-complete"}));

  // Two pictures no decoder reads: the scan still succeeds, in part.
  put(root / "bad1.jpg", "not a picture");
  put(root / "bad2.jpg", "not one either");
  auto similar = args(root.string(), "dhash-gradient64", "op-2");
  // An explicit null, where the other requests omit the key; the scan has to accept it.
  similar["request"]["similarityThreshold"] = json::Value();
  const std::string partial = run("scan_duplicate_media", similar);
  ASSERT_TRUE(partial.starts_with("ok ")) << partial;
  EXPECT_EQ(json::Value::parse(partial.substr(3))["stats"]["errors"], 2);
  // The first scan's op-complete is still recorded, so completion() would miscount here; the last
  // payload belongs to "op-2".
  const json::Value done = json::Value::parse(payloads("op-complete").back());
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["files_failed"], 2);
  EXPECT_EQ(done["partial_success"], true);
  // The cache went to the private cache folder.
  EXPECT_TRUE(fs::exists(dir.path() / "cache-home" / "tarvex" / "content-fingerprints.sqlite3"));
}

TEST_F(ScanCommand, CancelAndPauseFromTheInterface) {
  // Equal size and content make all four files candidates, so the scan has work on which to report
  // progress.
  for (int i = 0; i < 4; ++i) put(root / fmt::format("f{}.jpg", i), "same");
  // Cancelled at the first report of the sample stage.
  on_event_ = [this](const shell::EmittedEvent& event) {
    if (event.event == "op-progress") registry_.cancel_operation_tree("op-1");
  };
  EXPECT_EQ(run("scan_duplicate_media", args(root.string())), "err Analysis cancelled");
  on_event_ = {};
  EXPECT_EQ(completion()["user_cancelled"], true);
  EXPECT_EQ(completion()["success"], false);
  EXPECT_FALSE(registry_.get_operation_control("op-1"));

  // Paused at its first report: the scan waits, sends no paused
  // acknowledgement, and other commands still answer; resumed, it ends.
  std::atomic<bool> paused{false};
  // The exchange lets only the first progress event through. Events of "op-3" reach this handler
  // as well, but find the flag already set and leave that scan running.
  on_event_ = [&](const shell::EmittedEvent& event) {
    if (event.event == "op-progress" && !paused.exchange(true)) {
      const auto control = registry_.get_operation_control("op-2");
      ASSERT_TRUE(control);
      control->paused().store(true);
    }
  };
  // run() returns only with the reply, so the scan to be paused needs a thread of its own while
  // this one checks and resumes it.
  auto scan = std::async(std::launch::async, [&] { return run("scan_duplicate_media", args(root.string(), {}, "op-2")); });
  ASSERT_TRUE(eventually([&] { return paused.load(); })) << "the scan's first report";
  // Long enough for a scan that ignored the pause to finish over four tiny files, which the zero
  // wait below would then notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(scan.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a paused scan went on";
  const std::string other = run("scan_duplicate_media", args(root.string(), {}, "op-3"));
  EXPECT_TRUE(other.starts_with("ok ")) << other;
  EXPECT_TRUE(payloads("operation-paused-ack").empty());
  EXPECT_EQ(run("resume_operation", json::Value::parse(R"({"opId":"op-2"})")), "ok true");
  ASSERT_EQ(scan.wait_for(test::wait_deadline()), std::future_status::ready) << "the resumed scan's reply";
  EXPECT_TRUE(scan.get().starts_with("ok "));
  // The handler refers to the local flag and must not outlive it.
  on_event_ = {};
}

// Copies that ImageMagick turned, mirrored, resized and re-encoded group
// with their original under both methods; unrelated pictures stay out.
TEST_F(ScanCommand, ImageMagickCopiesGroupWithTheirOriginals) {
  ASSERT_FALSE(shell_output("command -v convert-im6.q16").empty())
      << "ImageMagick is missing: scripts/setup installs imagemagick-6.q16";
  fs::create_directories(root);
  const std::string im = "convert-im6.q16";
  auto make = [&](const std::string& line) {
    const auto result = test::run_process("/bin/sh", {"-c", "cd '" + root.string() + "' && " + line}, "");
    ASSERT_EQ(result.exit_code, 0) << line << ": " << result.err;
  };
  make(im + " -size 320x240 plasma:fractal -seed 3 -blur 0x2 orig.png");
  make(im + " -size 320x240 -seed 11 plasma:red-blue -blur 0x2 other1.png");
  make(im + " -size 240x320 gradient:white-black -swirl 200 other2.jpg");
  // The turned copy is 240 by 320, so grouping has to allow for swapped sides as well as for
  // turned content.
  make(im + " orig.png -rotate 90 turned.png");
  make(im + " orig.png -flop mirrored.jpg");
  make(im + " orig.png -resize 50% small.png");
  make(im + " orig.png -quality 60 recoded.jpg");
  const std::set<std::string> copies{"orig.png", "turned.png", "mirrored.jpg", "small.png", "recoded.jpg"};
  for (const std::string_view algorithm : {"phash-dct64", "dhash-gradient64"}) {
    SCOPED_TRACE(algorithm);
    // The method's name doubles as the operation id, giving each round its own.
    const std::string reply = run("scan_duplicate_media", args(root.string(), algorithm, std::string(algorithm)));
    ASSERT_TRUE(reply.starts_with("ok ")) << reply;
    const json::Value result = json::Value::parse(reply.substr(3));
    // One group means that the unrelated pictures neither join the copies nor pair up with each
    // other.
    ASSERT_EQ(result["groups"].size(), 1u) << reply;
    std::set<std::string> names;
    for (const auto& file : result["groups"][0]["files"]) {
      names.insert(file["name"].get<std::string>());
      // Present for similar pictures only; the exact reply above has no such key.
      EXPECT_TRUE(file.contains("similarity"));
    }
    EXPECT_EQ(names, copies);
    EXPECT_EQ(result["stats"]["errors"], 0);
  }
}

}  // namespace
}  // namespace tx::duplicates_test
