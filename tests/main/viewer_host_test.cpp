// Viewer windows through the headless host: registrations, the broker's round
// trip between a viewer and "main", window actions and image copies.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_session.h"
#include "json/json.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::viewer_host_test {
namespace {

// Runs a headless host and speaks to it under chosen window labels, comparing its JSON replies and
// events. ViewerHost wraps a HostSession: call() sends under a fresh id and waits for that reply,
// while send() and answer() are the two halves apart, so a test can leave a viewer's request open,
// act as "main" in between and collect the outcome later. The first test is one chain of steps, in
// which viewer-1 is registered first and the request's id is learned from an event.
class ViewerHost {
 public:
  explicit ViewerHost(std::vector<std::string> wrapper = {}) : session_(std::move(wrapper)) {}
  json::Value call(std::string_view window, std::string_view command, const json::Value& args) {
    const int id = next_id_++;
    send(id, window, command, args);
    return answer(id);
  }
  // The reply to a call, without its id: {"ok": …} or {"err": …}.
  json::Value answer(int id) {
    json::Value reply = session_.reply(id);
    // The id is dropped so that a test can compare the whole reply with a literal, whichever id
    // call() picked.
    reply.erase("id");
    return reply;
  }
  void send(int id, std::string_view window, std::string_view command, const json::Value& args) {
    session_.host().write(test::host_call(id, command, args, window) + "\n");
  }
  test::HostSession& session() { return session_; }

 private:
  test::HostSession session_;
  // Starts at 1000 to stay clear of the ids 1 and 2 that the first test passes to send() itself.
  int next_id_ = 1000;
};

TEST(ViewerHostRun, RegistrationBrokerAndWindowActions) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  test::write_file(root / "a.txt", "hello");
  ViewerHost host;
  EXPECT_EQ(host.call("main", "register_viewer_resource",
                      {{"label", "viewer-1"}, {"path", (root / "a.txt").string()}, {"directory", false}}),
            json::Value({{"ok", nullptr}}));
  EXPECT_EQ(host.call("viewer-1", "register_viewer_resource",
                      {{"label", "viewer-2"}, {"path", root.string()}, {"directory", true}}),
            json::Value({{"err", "Command register_viewer_resource not allowed by ACL"}}));

  // Sent without waiting, because the reply comes only after "main" has answered the request;
  // call() would block here.
  host.send(1, "viewer-1", "viewer_read_request",
            {{"request", {{"command", "read_text_file"}, {"args", {{"path", (root / "a.txt").string()}}}}}});
  const std::string id = json::Value::parse(host.session().event("tx:viewer-read-request")).get<std::string>();
  EXPECT_EQ(id.size(), 64u);
  // Claiming hands over the request's content once; the second claim of the same id gets an error.
  EXPECT_EQ(host.call("main", "viewer_get_request", {{"id", id}}).at("ok").at("command"), "read_text_file");
  EXPECT_EQ(host.call("main", "viewer_get_request", {{"id", id}}),
            json::Value({{"err", "Viewer request already claimed"}}));
  EXPECT_EQ(host.call("main", "viewer_read_reply", {{"id", id}, {"value", "hello"}}),
            json::Value({{"ok", nullptr}}));
  EXPECT_EQ(host.answer(1), json::Value({{"ok", "hello"}}));

  EXPECT_EQ(host.call("viewer-1", "viewer_window_action", {{"action", "report_dirty"}, {"value", true}}),
            json::Value({{"ok", nullptr}}));
  // The arguments carried no label: the event names the window that made the call.
  EXPECT_EQ(host.session().event("tx:viewer-dirty"), "{\"dirty\":true,\"label\":\"viewer-1\"}");
  EXPECT_EQ(host.call("viewer-1", "viewer_window_action", {{"action", "set_title"}, {"value", 1}}),
            json::Value({{"err", "Invalid viewer title"}}));

  // Unregistering ends a waiting request.
  host.send(2, "viewer-1", "viewer_read_request",
            {{"request", {"get_file_size", {{"path", (root / "a.txt").string()}}}}});
  // Reading the event first shows that request 2 is already waiting when the viewer is
  // unregistered.
  host.session().event("tx:viewer-read-request");
  EXPECT_EQ(host.call("main", "unregister_viewer_resource", {{"label", "viewer-1"}}),
            json::Value({{"ok", nullptr}}));
  EXPECT_EQ(host.answer(2), json::Value({{"err", "Viewer closed"}}));
}

// Under a file-size limit the copy fails with the system's text and leaves
// neither the copy nor a temporary behind.
TEST(ViewerHostRun, ImageCopyUnderAFileSizeLimitLeavesNothing) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  test::write_file(root / "p.png", "png");
  // An ignored SIGXFSZ is inherited, so the write fails instead of ending the host.
  ViewerHost host({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$@\"", "limit"});
  ASSERT_EQ(host.call("main", "register_viewer_resource",
                      {{"label", "viewer-1"}, {"path", (root / "p.png").string()}, {"directory", false}}),
            json::Value({{"ok", nullptr}}));
  json::Value content = json::Value::array({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  // Together with the eight signature bytes this makes 131,080 bytes, twice what bash's 64 blocks
  // of 1,024 bytes (65,536) allow, so the write must fail partway.
  for (int i = 0; i < 128 * 1024; ++i) content.push_back(0);
  const json::Value args = {{"sourcePath", (root / "p.png").string()},
                            {"path", (root / "p_edited.png").string()},
                            {"content", content}};
  EXPECT_EQ(host.call("viewer-1", "viewer_save_image_copy", args),
            json::Value({{"err", "File too large (os error 27)"}}));
  EXPECT_EQ(test::names_in(root), std::vector<std::string>{"p.png"});
  // The permission runs the other way from registration: this command is for viewers and is
  // refused to "main".
  EXPECT_EQ(host.call("main", "viewer_save_image_copy", args),
            json::Value({{"err", "Command viewer_save_image_copy not allowed by ACL"}}));
}

}  // namespace
}  // namespace tx::viewer_host_test
