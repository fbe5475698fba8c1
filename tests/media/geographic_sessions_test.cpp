// The map's sessions and reads as the interface calls them: the session
// limits, the guard every read runs (grant, profile, kind, identity), the
// two readers and the preview, and a session ended between the steps.
#include "media/geographic_sessions.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "media/geographic_commands.h"
#include "media/geographic_reader.h"
#include "media/gpx_reader.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::media {
namespace geographic_test {
namespace stdfs = std::filesystem;

// Drives the map's commands through the application as a window would and compares the reply
// texts. A session is begun with granted paths and hidden roots, reads name that session, and
// ending it withdraws its grants. The tests cover the limits on sessions, the checks in front of
// the GPX and photo readers, positions and preview sizes measured by outside tools, and sessions
// ended at chosen points of a read. The fixture holds the application with its session registry
// and read slots, plus a temporary directory.
constexpr std::string_view kTrack =
    R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg><trkpt lat="1.5" lon="2"/></trkseg></trk></gpx>)";

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// The exit status is not part of the result, so callers judge by the text.
std::string run_tool(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

class GeographicSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both states have to be in place before a command runs: the registry keeps the sessions, and
    // the slots limit how many reads run at once.
    app_.app().states().manage<GeographicSessionRegistry>();
    app_.app().states().manage<GeographicReadSlots>();
    // With links in the temporary path resolved up front, a granted path and its resolved form
    // differ just where a test makes a link itself.
    root_ = stdfs::canonical(dir_.path()).string();
  }
  // A plain join: a trailing slash is kept, which the guard test uses for its hidden root.
  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  std::string begin(const std::string& id, json::Value paths, json::Value blocked = json::Value::array()) {
    return app_.run("begin_geographic_session", {{"sessionId", id}, {"paths", std::move(paths)}, {"blockedRoots", std::move(blocked)}});
  }
  // The default id "s" is also the one SessionEnder ends.
  std::string read(const std::string& path, bool preview = false, const std::string& id = "s") {
    return app_.run("read_geographic_file", {{"path", path}, {"sessionId", id}, {"preview", preview}});
  }
  // The JSON is put together by hand without escaping, so a message must not contain quotes or
  // backslashes.
  static std::string failure(std::string_view status, std::string_view message) {
    return "err {\"status\":\"" + std::string(status) + "\",\"message\":\"" + std::string(message) + "\"}";
  }
  GeographicSessionRegistry& registry() { return app_.app().state<GeographicSessionRegistry>(); }

  test::AppFixture app_;
  test::TempDir dir_;
  std::string root_;
};

TEST_F(GeographicSessions, BeginChecksItsLimitsAndNeverReplacesASession) {
  // a.gpx is not created in this test: begin accepts a path without looking for the file.
  const json::Value one = json::Value::array({at("a.gpx")});
  const std::string invalid = "err Invalid geographic session";
  // This session stays open and counts towards the limit below. An id may have 1 to 128
  // characters.
  EXPECT_EQ(begin(std::string(128, 'i'), one), "ok null");
  EXPECT_EQ(begin(std::string(129, 'i'), one), invalid);
  EXPECT_EQ(begin("", one), invalid);
  EXPECT_EQ(begin("x", json::Value::array()), invalid);
  EXPECT_EQ(begin("x", json::Value(std::vector<json::Value>(10'001, json::Value(at("a.gpx"))))), invalid);
  EXPECT_EQ(begin("x", one, json::Value(std::vector<json::Value>(1'025, json::Value("/hidden")))), invalid);
  EXPECT_EQ(begin("x", one, json::Value::array({"relative"})), invalid);
  for (const char* path : {"a.gpx", "/a/../b.gpx", "//server/../x.gpx"})
    EXPECT_EQ(begin("x", json::Value::array({path})), "err Map supports local drive files only") << path;
  // 1,024 hidden roots are accepted where 1,025 were refused above. This is the second open
  // session.
  EXPECT_EQ(begin("x", one, json::Value(std::vector<json::Value>(1'024, json::Value("/hidden")))), "ok null");
  // An id already in use is refused with the limit's text, and the open session stays as it was.
  EXPECT_EQ(begin("x", one), "err Geographic session limit reached");
  // Six more make eight open sessions together with the long id and "x", so the ninth is refused.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(begin("n" + std::to_string(i), one), "ok null");
  EXPECT_EQ(begin("ninth", one), "err Geographic session limit reached");
  // Ending an unknown session succeeds too, so a caller may end one twice without handling an
  // error.
  EXPECT_EQ(app_.run("end_geographic_session", {{"sessionId", "unknown"}}), "ok null");
  EXPECT_EQ(app_.run("end_geographic_session", {{"sessionId", "x"}}), "ok null");
  // Ending "x" freed one place, which can be taken at once.
  EXPECT_EQ(begin("ninth", one), "ok null");

  // Other windows are turned away by the permission check and, again, by the handlers.
  EXPECT_TRUE(app_.run("read_geographic_file", {{"path", at("a.gpx")}, {"sessionId", "ninth"}}, "viewer-1")
                  .starts_with("err "));
  // An entry built by hand goes straight to the handler, past the permission check, so the
  // handler's own window check is what answers. An asynchronous handler goes into the last
  // position, a synchronous one into the third.
  const core::CommandEntry read_entry{"read_geographic_file", core::CommandKind::Async, nullptr,
                                      &handle_read_geographic_file};
  EXPECT_EQ(app_.run_entry(read_entry, {{"path", at("a.gpx")}, {"sessionId", "ninth"}}, "viewer-1"),
            failure("failed", "Map reads require the main window"));
  const core::CommandEntry begin_entry{"begin_geographic_session", core::CommandKind::Sync,
                                       &handle_begin_geographic_session, nullptr};
  // begin reports its error as plain text, while a read wraps it in an object with status and
  // message.
  EXPECT_EQ(app_.run_entry(begin_entry, {{"sessionId", "y"}, {"paths", one}, {"blockedRoots", json::Value::array()}},
                           "player"),
            "err Map reads require the main window");
}

TEST_F(GeographicSessions, EveryReadRunsTheGuardBeforeItsReader) {
  test::write_file(at("walk.gpx"), kTrack);
  // The extension is matched without regard to case, but the granted path itself is not.
  test::write_file(at("Upper.GPX"), kTrack);
  test::write_file(at("photo.tiff"), "x");
  // A name that is nothing but ".gpx" counts as having no extension.
  test::write_file(at(".gpx"), kTrack);
  test::write_file(at("noext"), kTrack);
  // The folder and the pipe below have the right extension but are not regular files. A blocking
  // open of a pipe without a writer would hang, so the guard has to refuse it without waiting.
  stdfs::create_directories(at("folder.gpx"));
  ::mkfifo(at("pipe.gpx").c_str(), 0600);
  stdfs::create_directories(at("hidden"));
  test::write_file(at("hidden/secret.gpx"), kTrack);
  // The link lies outside the hidden folder and its target inside, so the guard has to judge the
  // resolved location.
  stdfs::create_symlink(at("hidden/secret.gpx"), at("alias.gpx"));
  test::write_file(at("big.gpx"), std::string(kGpxByteLimit + 1, ' '));
  std::string exact(kTrack);
  // XML allows white space after the root element, so the padded file still parses at exactly the
  // byte limit.
  exact += std::string(kGpxByteLimit - exact.size(), ' ');
  test::write_file(at("exact.gpx"), exact);
  test::write_file(at("broken.gpx"), "<gpx><wpt lat=\"1\"/></gpx>");

  // The whole list is granted, the missing file included, so each refusal below comes from a later
  // check than the grant, apart from the two paths spelled differently.
  json::Value granted = json::Value::array();
  for (const char* name : {"walk.gpx", "Upper.GPX", "photo.tiff", ".gpx", "noext", "folder.gpx", "pipe.gpx",
                           "hidden/secret.gpx", "alias.gpx", "big.gpx", "exact.gpx", "broken.gpx", "missing.gpx"})
    granted.push_back(at(name));
  // The hidden root ends in a slash and still has to cover the files below it.
  ASSERT_EQ(begin("s", granted, json::Value::array({at("hidden/")})), "ok null");

  // The reply is compared as text, so the order of its keys and the form 2.0 are part of the
  // expectation.
  const std::string walk = R"(ok {"provider":"gpx-v1","document":{"points":[],"lines":[{"kind":"track","name":null,)"
                           R"("points":[{"latitude":1.5,"longitude":2.0,"altitude":null,"time":null,"name":null}]}]},)"
                           R"("preview":null})";
  EXPECT_EQ(read(at("walk.gpx")), walk);
  EXPECT_EQ(read(at("Upper.GPX")), walk);
  EXPECT_TRUE(read(at("exact.gpx")).starts_with(R"(ok {"provider":"gpx-v1")"));
  struct Case {
    std::string path;
    std::string reply;
  };
  // Grants are compared as exact strings: another letter case or a doubled slash is a different
  // path, even where it would reach the same file. A "|preview" ending is a mark of this table and
  // not part of the path.
  const Case cases[] = {
      {at("WALK.gpx"), failure("failed", "Geographic resource not granted")},
      {root_ + "//walk.gpx", failure("failed", "Geographic resource not granted")},
      {at("photo.tiff"), failure("failed", "Unsupported geographic format")},
      {at(".gpx"), failure("failed", "Unsupported geographic format")},
      {at("noext"), failure("failed", "Unsupported geographic format")},
      {at("missing.gpx"), failure("failed", "Geographic file unavailable")},
      {at("folder.gpx"), failure("blocked", "Not a regular file")},
      {at("pipe.gpx"), failure("blocked", "Not a regular file")},
      {at("hidden/secret.gpx"), failure("blocked", "Location hidden by the active profile")},
      {at("alias.gpx"), failure("blocked", "Location hidden by the active profile")},
      {at("big.gpx"), failure("failed", "GPX exceeds the 8 MiB limit")},
      {at("broken.gpx"), failure("failed", "Missing GPX coordinate")},
      {at("walk.gpx") + "|preview", failure("failed", "Image preview exceeds the supported format or size limit")},
  };
  for (const Case& c : cases) {
    const bool preview = c.path.ends_with("|preview");
    // 8 is the length of "|preview".
    const std::string path = preview ? c.path.substr(0, c.path.size() - 8) : c.path;
    EXPECT_EQ(read(path, preview), c.reply) << c.path;
  }
  // A failed read leaves the session usable; an ended one grants nothing.
  EXPECT_EQ(read(at("walk.gpx")), walk);
  // After the end the same path fails at the grant check, because the grants went with the
  // session.
  EXPECT_EQ(app_.run("end_geographic_session", {{"sessionId", "s"}}), "ok null");
  EXPECT_EQ(read(at("walk.gpx")), failure("failed", "Geographic resource not granted"));
}

// Photos tagged by exiftool: positions equal its own numeric reading.
TEST_F(GeographicSessions, PhotoPositionsMatchExiftoolAndPreviewsFitTheirBox) {
  // Without the tools the test stops here with a clear message instead of failing later on empty
  // output.
  ASSERT_EQ(std::system("command -v exiftool >/dev/null && command -v convert >/dev/null && command -v identify >/dev/null"), 0)
      << "exiftool and ImageMagick are needed (scripts/setup installs them)";
  struct Photo {
    std::string name;
    std::string tags;
  };
  // The south-west row gives positive numbers with S and W, so both coordinates have to come back
  // negative. It has no altitude, and the WebP file has no tags, which has to give an empty list
  // of points and not an error.
  const Photo photos[] = {
      {"north-east.jpg", "-GPSLatitude=48.8582333 -GPSLatitudeRef=N -GPSLongitude=2.2944667 -GPSLongitudeRef=E "
                         "-GPSAltitude=35.5 -GPSAltitudeRef=0"},
      {"south-west.jpg", "-GPSLatitude=33.8688 -GPSLatitudeRef=S -GPSLongitude=151.2093 -GPSLongitudeRef=W"},
      {"below-sea.png", "-GPSLatitude=31.5 -GPSLatitudeRef=N -GPSLongitude=35.5 -GPSLongitudeRef=E "
                        "-GPSAltitude=430.5 -GPSAltitudeRef=1"},
      {"untagged.webp", ""},
  };
  json::Value granted = json::Value::array();
  for (const Photo& photo : photos) {
    const std::string path = at(photo.name);
    // convert picks the format from the file's extension, so the one command makes JPEG, PNG and
    // WebP.
    ASSERT_EQ(std::system(("convert -size 100x50 xc:teal " + path).c_str()), 0);
    if (!photo.tags.empty())
      ASSERT_EQ(std::system(("exiftool -q -overwrite_original " + photo.tags + " " + path).c_str()), 0) << photo.name;
    granted.push_back(path);
  }
  ASSERT_EQ(std::system(("convert -size 4000x3000 xc:navy " + at("large.jpg")).c_str()), 0);
  granted.push_back(at("large.jpg"));
  ASSERT_EQ(begin("s", granted), "ok null");

  for (const Photo& photo : photos) {
    // substr(3) drops the "ok " in front of the JSON.
    const json::Value reply = json::Value::parse(read(at(photo.name)).substr(3));
    const json::Value& points = reply["document"]["points"];
    if (photo.tags.empty()) {
      EXPECT_TRUE(points.empty()) << photo.name;
      continue;
    }
    // ASSERT, because the lines below index the first point.
    ASSERT_EQ(points.size(), 1u) << photo.name;
    // -n prints plain numbers and -j a JSON array with one object per file, hence the [0].
    const json::Value oracle = json::Value::parse(
        run_tool("exiftool -n -j -GPSLatitude -GPSLongitude -GPSAltitude " + at(photo.name)))[0];
    EXPECT_NEAR(points[0]["latitude"].get<double>(), oracle["GPSLatitude"].get<double>(), 1e-9) << photo.name;
    EXPECT_NEAR(points[0]["longitude"].get<double>(), oracle["GPSLongitude"].get<double>(), 1e-9) << photo.name;
    // exiftool leaves the key out when a photo has no altitude, so the comparison runs just for
    // the tagged ones.
    if (oracle.contains("GPSAltitude")) {
      EXPECT_NEAR(points[0]["altitude"].get<double>(), oracle["GPSAltitude"].get<double>(), 1e-9) << photo.name;
    }
  }

  // Previews measured by ImageMagick: 100 x 50 grows to 512 x 256; 4000 x 3000 shrinks to 512 x 384.
  const std::pair<std::string, std::string> sizes[] = {{"north-east.jpg", "512 256"}, {"below-sea.png", "512 256"},
                                                      {"large.jpg", "512 384"}};
  // The longer side becomes 512 and the other follows: 50 x 512/100 = 256 and 3000 x 512/4000 =
  // 384. Small pictures are enlarged by the same rule.
  for (const auto& [name, size] : sizes) {
    const json::Value reply = json::Value::parse(read(at(name), true).substr(3));
    const std::string url = reply["preview"].get<std::string>();
    ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,")) << name;
    // 23 is the length of the prefix checked above.
    const std::string text = url.substr(23);
    // Base64 turns four characters into three bytes, so a buffer as long as the text is more than
    // enough.
    std::string jpeg(text.size(), '\0');
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the data may end in up to two extra
    // zeros behind the JPEG's end marker. It returns -1 for bad input, which the next check
    // catches before the resize.
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    ASSERT_GT(length, 0);
    jpeg.resize(static_cast<std::size_t>(length));
    test::write_file(at("preview.jpg"), jpeg);
    EXPECT_EQ(run_tool("identify -format '%m %w %h' " + at("preview.jpg")), "JPEG " + size) << name;
  }
}

// What ends the session between the steps: the read in progress fails with
// the step's own text.
struct SessionEnder {
  // The hooks take a plain function without an argument, so the registry has to be reachable
  // through a static. It must be set before a hook can fire, because end() uses it unchecked.
  static inline GeographicSessionRegistry* registry = nullptr;
  static void end() { registry->end("s"); }
};

TEST_F(GeographicSessions, EndingTheSessionStopsAReadAtItsNextStep) {
  std::string gpx(kTrack);
  // The spaces change nothing in the track but leave the reader more to read after the hook has
  // ended the session.
  gpx += std::string(200'000, ' ');
  test::write_file(at("long.gpx"), gpx);
  ASSERT_EQ(std::system(("convert -size 64x64 xc:red " + at("photo.jpg")).c_str()), 0);
  json::Value granted = json::Value::array({at("long.gpx"), at("photo.jpg")});
  SessionEnder::registry = &registry();

  ASSERT_EQ(begin("s", granted), "ok null");
  // The hook runs after a chunk has been read, so the read has passed the guard when its session
  // disappears.
  testing::set_after_gpx_chunk_hook(&SessionEnder::end);
  const std::string in_gpx = read(at("long.gpx"));
  // Cleared before the check, so later reads run without it whatever the outcome.
  testing::set_after_gpx_chunk_hook(nullptr);
  EXPECT_EQ(in_gpx, failure("failed", "Cannot read GPX"));

  // The same id can begin again because the hook has ended the session; the reply would be an
  // error otherwise.
  ASSERT_EQ(begin("s", granted), "ok null");
  // This hook sits just before the preview goes back to the start of the file, so the failure
  // carries that step's text.
  media::testing::set_before_preview_rewind_hook(&SessionEnder::end);
  const std::string at_rewind = read(at("photo.jpg"), true);
  media::testing::set_before_preview_rewind_hook(nullptr);
  EXPECT_EQ(at_rewind, failure("failed", "Cannot rewind preview"));

  // Waiting for a slot: both are held, the session ends, the slots come free.
  ASSERT_EQ(begin("s", granted), "ok null");
  auto& slots = app_.app().state<GeographicReadSlots>();
  // The permits live in a shared optional: the coroutine fills it, and the test gives them back
  // with reset() when it chooses.
  auto held = std::make_shared<std::optional<core::SemaphorePermits>>();
  std::promise<void> taken;
  // The coroutine gets its values as parameters and captures nothing. Parameters are kept in its
  // frame, while captures would vanish with the temporary lambda.
  app_.app().runtime().spawn(
      [](GeographicReadSlots& slots, std::shared_ptr<std::optional<core::SemaphorePermits>> held,
         std::promise<void>& taken) -> core::Task<void> {
        // Two permits are all there are, so the read below has to queue.
        held->emplace(co_await slots.acquire(2));
        taken.set_value();
      }(slots, held, taken),
      [](std::exception_ptr) {});
  // Waiting here makes sure the slots are taken before the read starts; otherwise it could slip
  // through and succeed.
  ASSERT_EQ(taken.get_future().wait_for(test::wait_deadline()), std::future_status::ready) << "both slots";
  test::ReplyLog log;
  // The call comes back before the reply is there, so the test can act while the read waits.
  app::invoke_command(app_.app(), app_.call("read_geographic_file", {{"path", at("long.gpx")}, {"sessionId", "s"}}, log));
  const auto deadline = std::chrono::steady_clock::now() + test::wait_deadline();
  // Ending the session before the read is in the queue would test an earlier check. The deadline
  // keeps a read that never queues from hanging the test.
  while (slots.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(slots.waiting(), 1u) << "the read to wait for a slot";
  // The session ends before the slots come free. In the other order the read could go on and
  // finish normally.
  registry().end("s");
  held->reset();
  const auto replies = log.wait_for(1, test::wait_deadline());
  // ASSERT, because the next line uses the first reply.
  ASSERT_EQ(replies.size(), 1u) << "the waiting read's reply";
  EXPECT_EQ(test::describe(replies[0]), failure("failed", "Geographic session cancelled"));
}

}  // namespace geographic_test
}  // namespace tx::media
