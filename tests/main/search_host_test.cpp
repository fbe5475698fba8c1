// The search commands through the headless host: the events a registered
// search sends before its reply, a cancel from the page, and viewer
// windows refused.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "json/json.h"
#include "main/host_calls.h"
#include "main/host_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

// These tests talk to a live host line by line instead of in a batch, because the order of events
// and replies is what they check. A call goes out as one line ending in a newline, and
// read_until_reply then gathers the events that come before its reply. The first test sends one
// call at a time and compares the streamed hits with the final result. The second has two calls
// open at once and so reads both replies in a loop of its own. Each ends by expecting the host to
// exit with code 0.
std::string search_call(int id, std::string_view command, const json::Value& args,
                        std::string_view window = "main") {
  return test::host_call(id, command, args, window) + "\n";
}

// The event lines read before the reply to `id`, and that reply.
struct Exchange {
  // Kept in the order of arrival, which the first and last event checks rely on.
  std::vector<json::Value> events;
  json::Value reply;
};

Exchange read_until_reply(test::HostProcess& host, int id) {
  Exchange exchange;
  // One deadline covers the whole exchange, so a host that goes on sending events cannot stretch
  // the wait.
  const auto until = std::chrono::steady_clock::now() + host.deadline();
  for (;;) {
    json::Value line = json::Value::parse(host.read_line("the reply to call " + std::to_string(id), until));
    if (line.contains("event")) {
      // A reply to another id matches neither branch and is dropped, so a caller with several
      // calls open would lose replies here.
      exchange.events.push_back(std::move(line));
    } else if (line["id"] == id) {
      exchange.reply = std::move(line);
      return exchange;
    }
  }
}

std::vector<std::string> names_of(const std::vector<json::Value>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"].get<std::string>());
  return names;
}

TEST(SearchThroughTheHost, StreamsTheHitsOfARegisteredSearchBeforeItsReply) {
  test::TempDir dir;
  // skip.bin does not match *.txt, which leaves two expected hits.
  for (const char* name : {"one.txt", "two.txt", "skip.bin"}) test::write_file(dir.path() / name, "x");
  // The request asks for a provider that the host is expected not to find; the reply must then
  // name the native one and give the reason for the change.
  const json::Value request{{"path", dir.path().string()}, {"query", "*.txt"}, {"isRegex", false},
                            {"provider", "everything-ipc"}, {"opId", "search-1"}};
  test::HostProcess host;

  host.write(search_call(1, "search_files_v2", {{"request", request}}));
  const Exchange registered = read_until_reply(host, 1);
  // A reference into registered.reply, used again for the later searches, so registered has to
  // stay alive and unchanged.
  const json::Value& results = registered.reply["ok"];
  EXPECT_EQ(results["provider"], "native");
  EXPECT_EQ(results["fallback_reason"], "Everything IPC was not detected.");
  EXPECT_EQ(results["provider_info"]["available"], false);
  ASSERT_EQ(results["results"].size(), 2u);
  std::vector<json::Value> streamed;
  for (const auto& event : registered.events) {
    EXPECT_TRUE(event["target"].is_null());
    if (event["event"] == "search-result-found") {
      EXPECT_EQ(event["payload"]["op_id"], "search-1");
      streamed.push_back(event["payload"]["result"]);
    }
  }
  // Compared as whole arrays: the streamed hits must be the same as those in the reply, in the
  // same order and without repeats.
  EXPECT_EQ(json::Value(streamed), results["results"]);
  const auto names = names_of(registered.events);
  EXPECT_EQ(names.front(), "op-start");
  EXPECT_EQ(names.back(), "op-complete");
  EXPECT_EQ(registered.events.back()["payload"]["files_count"], 2);

  // Without an opId the same search sends no events, yet its results must not differ.
  json::Value unregistered_request = request;
  unregistered_request.erase("opId");
  host.write(search_call(2, "search_files_v2", {{"request", unregistered_request}}));
  const Exchange unregistered = read_until_reply(host, 2);
  EXPECT_TRUE(unregistered.events.empty());
  EXPECT_EQ(unregistered.reply["ok"]["results"], results["results"]);

  // This command takes its fields directly in the arguments and answers with a plain list. The
  // query "one" matches one.txt alone.
  host.write(search_call(3, "search_files", {{"path", dir.path().string()}, {"query", "one"}, {"isRegex", false}}));
  const Exchange first_generation = read_until_reply(host, 3);
  EXPECT_TRUE(first_generation.events.empty());
  EXPECT_EQ(first_generation.reply["ok"].size(), 1u);

  for (const char* command : {"search_files", "search_files_v2"}) {
    // Id 4 can serve twice because the first refusal is read before the second call is sent.
    host.write(search_call(4, command, {{"request", request}}, "viewer-1"));
    EXPECT_EQ(read_until_reply(host, 4).reply["err"], fmt::format("Command {} not allowed by ACL", command));
  }
  EXPECT_EQ(host.finish().code, 0);
}

TEST(SearchThroughTheHost, ACancelFromThePageEndsTheWalk) {
  // Files of 8 MiB that take no room: the walk reads each one to its end,
  // so it is still running when the cancel arrives.
  test::TempDir dir;
  for (int i = 0; i < 400; ++i) {
    const std::string path = (dir.path() / fmt::format("zeros{}", i)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file by ftruncate sets its length to 8 << 20 = 8,388,608 bytes without writing
    // data; 400 of them give the walk 3,200 MiB to read.
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
  }
  // The files hold nothing but zero bytes, so "needle" is never found and no match can end the
  // reading of a file early.
  const json::Value request{{"path", dir.path().string()}, {"query", ""}, {"isRegex", false},
                            {"contentQuery", "needle"}, {"provider", "native"}, {"opId", "search-2"}};
  test::HostProcess host;
  host.write(search_call(1, "search_files_v2", {{"request", request}}));
  // The cancel is sent only once op-start has shown that search-2 is under way; sent earlier, it
  // could name an operation that does not exist yet.
  EXPECT_EQ(json::Value::parse(host.read_line())["event"], "op-start");
  host.write(search_call(2, "cancel_operation", {{"opId", "search-2"}}));
  // The walk may see the cancel, end and answer before the cancel's own
  // reply is out: both replies and every event between are read.
  std::map<int, json::Value> replies;
  std::vector<json::Value> events;
  const auto until = std::chrono::steady_clock::now() + host.deadline();
  // Reading stops at the second reply, whichever that is, so op-complete must arrive before it to
  // be found below.
  while (replies.size() < 2) {
    json::Value line = json::Value::parse(host.read_line("the replies to calls 1 and 2", until));
    if (line.contains("event")) {
      events.push_back(std::move(line));
    } else {
      const int id = line["id"].get<int>();
      replies[id] = std::move(line);
    }
  }
  EXPECT_EQ(replies[2]["ok"], true);
  EXPECT_EQ(replies[1]["err"], "Search cancelled");
  // The projection compares only the name of each event, so the iterator leads to the whole event
  // with its payload.
  const auto completion = std::ranges::find(events, json::Value("op-complete"),
                                            [](const json::Value& event) { return event["event"]; });
  ASSERT_NE(completion, events.end());
  EXPECT_EQ((*completion)["payload"]["user_cancelled"], true);
  EXPECT_EQ((*completion)["payload"]["error"], "Search cancelled");
  EXPECT_EQ(host.finish().code, 0);
}

}  // namespace
}  // namespace tx
