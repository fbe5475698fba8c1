/*
 * Exercises the path of a command from the permission check to its reply. Tests enter at three
 * depths: invoke_command checks the window's grants and dispatches, dispatch_command looks the
 * name up in the served table, and run_command runs a CommandEntry that the test builds itself.
 * Replies land in a ReplyLog, which asynchronous tests must wait on because the answer comes from
 * another thread. The handlers made here are plain functions, so what they share with a test goes
 * through global pointers set before the first call.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "test_support/app_fixture.h"

namespace tx::app {
using core::Call;
using core::Task;
using core::CommandEntry;
using core::CommandKind;
using core::SyncHandler;

namespace {

using test::AppFixture;
using test::ReplyLog;

struct Case {
  std::string command;
  std::string window;
  bool ok;
  std::string body;
};

// The permission check comes first; a refused name is reported exactly as sent.
TEST(InvokeCommand, ChecksTheWindowsGrantsBeforeDispatch) {
  // Names and window labels both match by exact case. The empty name leaves two spaces in its
  // message, and the two debug commands pass the grant check but then fail the lookup, hence "not
  // found" rather than "not allowed".
  const Case cases[] = {
      {"is_development_build", "main", true, "false"},
      {"is_development_build", "viewer-1", false, "Command is_development_build not allowed by ACL"},
      {"is_development_build", "player", false, "Command is_development_build not allowed by ACL"},
      {"is_development_buildx", "main", false, "Command is_development_buildx not allowed by ACL"},
      {"Is_development_build", "main", false, "Command Is_development_build not allowed by ACL"},
      {"open_filex", "main", false, "Command open_filex not allowed by ACL"},
      {"Open_file", "main", false, "Command Open_file not allowed by ACL"},
      {"", "main", false, "Command  not allowed by ACL"},
      {"viewer_read_request", "main", false, "Command viewer_read_request not allowed by ACL"},
      {"path_exists", "viewer-1", false, "Command path_exists not allowed by ACL"},
      {"is_development_build", "Main", false, "Command is_development_build not allowed by ACL"},
      // Granted but not served.
      {"debug_create_long_path", "main", false, "Command debug_create_long_path not found"},
      {"debug_create_zip64", "main", false, "Command debug_create_zip64 not found"},
  };
  AppFixture fixture;
  for (const auto& c : cases) {
    ReplyLog log;
    invoke_command(fixture.app(), fixture.call(c.command, json::Value::object(), log, c.window));
    const auto outcomes = log.wait_for(1);
    ASSERT_EQ(outcomes.size(), 1u) << c.command << " from " << c.window;
    EXPECT_EQ(outcomes[0].ok, c.ok) << c.command << " from " << c.window;
    EXPECT_EQ(outcomes[0].body, c.body) << c.command << " from " << c.window;
  }
}

TEST(DispatchCommand, LeavesUnknownNamesToTheShell) {
  AppFixture fixture;
  ReplyLog log;
  const std::string names[] = {"", "open_filex", "debug_create_zip64", std::string(33, 'x')};
  for (const auto& name : names) {
    auto invocation = fixture.call(name, json::Value::object(), log);
    // A false return means the invocation was not consumed: its reply is still open and stays the
    // caller's to answer, as the test does by hand below.
    EXPECT_FALSE(dispatch_command(fixture.app(), invocation)) << name;
    EXPECT_FALSE(invocation.reply.answered());
    invocation.reply.err("dropped by test");
  }
}

TEST(DispatchCommand, AsyncArgumentErrorsUseTheWrappedText) {
  AppFixture fixture;
  ReplyLog log;
  invoke_command(fixture.app(), fixture.call("path_exists", json::Value::object(), log));
  invoke_command(fixture.app(), fixture.call("path_exists", json::Value{{"path", 5}}, log));
  auto outcomes = log.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  std::vector<std::string> bodies{outcomes[0].body, outcomes[1].body};
  // The two calls may finish in either order. Sorting fixes it: the texts agree up to the second
  // colon, after which "command" sorts before "invalid".
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0],
            "invalid args `path` for command `path_exists`: command path_exists missing required "
            "key path");
  EXPECT_EQ(bodies[1],
            "invalid args `path` for command `path_exists`: invalid type: integer `5`, expected a "
            "string");
}

// Handlers for the mechanism tests below, outside the served table.
void sync_that_throws(Call&) { throw CommandError("Failed to create folder: disk full"); }
void sync_that_forgets(Call&) {}
// Only the first reply counts; the second is dropped without an error, so the log holds the single
// body "1".
void sync_that_answers_twice(Call& call) {
  call.reply(1);
  call.reply(2);
}

TEST(RunCommand, EveryCallIsAnsweredExactlyOnce) {
  struct HandlerCase {
    SyncHandler handler;
    bool ok;
    std::string body;
  };
  const HandlerCase cases[] = {
      {&sync_that_throws, false, "Failed to create folder: disk full"},
      {&sync_that_forgets, false, "Command test_command ended without a reply"},
      {&sync_that_answers_twice, true, "1"},
  };
  AppFixture fixture;
  for (const auto& c : cases) {
    ReplyLog log;
    // The entry is built here and handed straight to run_command, so neither the served table nor
    // the window's grants play a part.
    const CommandEntry entry{"test_command", CommandKind::Sync, c.handler, nullptr};
    auto invocation = fixture.call("test_command", json::Value::object(), log);
    run_command(fixture.app(), entry, invocation);
    const auto outcomes = log.outcomes();  // synchronous: answered before run_command returns
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].ok, c.ok);
    EXPECT_EQ(outcomes[0].body, c.body);
  }
}

// Points at the running test's own latch, and must be set before the first async_rendezvous call
// starts.
std::latch* g_rendezvous = nullptr;

// Both calls must be inside their bodies at once for either to finish.
Task<void> async_rendezvous(Call call) {
  const auto value = call.arg<std::uint32_t>("value");
  // Blocks a pool thread until the second call arrives. Were the calls run one after the other,
  // the first would wait here forever and no reply would come.
  co_await call.app().runtime().blocking([] { g_rendezvous->arrive_and_wait(); });
  call.reply(value);
}

Task<void> async_that_throws(Call call) {
  // The exception is thrown on a pool thread and comes out of the co_await, so reply_null is not
  // reached and the exception's text becomes the reply.
  co_await call.app().runtime().blocking([]() -> int { throw CommandError("Stale sync generation"); });
  call.reply_null();
}

TEST(RunCommand, AsyncCallsRunConcurrentlyAndEachGetsItsOwnReply) {
  AppFixture fixture;
  std::latch rendezvous(2);
  g_rendezvous = &rendezvous;
  ReplyLog log;
  const CommandEntry entry{"test_async", CommandKind::Async, nullptr, &async_rendezvous};
  for (int value : {7, 8}) {
    auto invocation = fixture.call("test_async", json::Value{{"value", value}}, log);
    run_command(fixture.app(), entry, invocation);
  }
  auto outcomes = log.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  std::vector<std::string> bodies{outcomes[0].body, outcomes[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"7", "8"}));
  // Looking again after shutdown shows that finishing the tasks added no further reply to the two
  // already logged.
  fixture.app().shutdown();
  EXPECT_EQ(log.outcomes().size(), 2u);
}

TEST(RunCommand, AsyncFailureFromTheBlockingPoolBecomesTheErrorReply) {
  AppFixture fixture;
  ReplyLog log;
  const CommandEntry entry{"test_async", CommandKind::Async, nullptr, &async_that_throws};
  auto invocation = fixture.call("test_async", json::Value::object(), log);
  run_command(fixture.app(), entry, invocation);
  const auto outcomes = log.wait_for(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ok);
  EXPECT_EQ(outcomes[0].body, "Stale sync generation");
}

void sync_out_of_memory(Call&) { throw std::bad_alloc(); }
Task<void> task_out_of_memory(Call call) {
  co_await call.app().runtime().blocking([]() -> int { throw std::bad_alloc(); });
}
// Not a coroutine: fails as making a task fails when its frame cannot be had.
Task<void> frame_out_of_memory(Call) { throw std::bad_alloc(); }

// Running out of memory fails the call, wherever it happens, in words of its own.
TEST(RunCommand, OutOfMemoryFailsOnlyTheCall) {
  // Three places where memory can run out: in a synchronous handler, in a task's blocking work,
  // and in the call that should have returned the task, before there is anything to await.
  const CommandEntry entries[] = {
      {"sync_command", CommandKind::Sync, &sync_out_of_memory, nullptr},
      {"task_command", CommandKind::Async, nullptr, &task_out_of_memory},
      {"frame_command", CommandKind::Async, nullptr, &frame_out_of_memory},
  };
  AppFixture fixture;
  for (const auto& entry : entries) {
    ReplyLog log;
    auto invocation = fixture.call(std::string(entry.name), json::Value::object(), log);
    run_command(fixture.app(), entry, invocation);
    const auto outcomes = log.wait_for(1);
    ASSERT_EQ(outcomes.size(), 1u) << entry.name;
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].body, fmt::format("Command {} ran out of memory", entry.name));
  }
}

// The calls of the order test: each records when its blocking work runs;
// the first can be held on its worker before it hands that work over, and
// the pool's one thread can be held by other work.
struct OrderedCalls {
  // Guards ran, which is appended to on pool threads.
  std::mutex mutex;
  std::vector<int> ran;
  std::promise<void> first_started;
  std::promise<void> first_may_go;
  std::promise<void> pool_held;
  std::promise<void> pool_may_go;
};
// Set to the test's local OrderedCalls before any call starts, and cleared once shutdown has ended
// them.
OrderedCalls* ordered_calls = nullptr;

Task<void> hold_the_pool(Call call) {
  auto hold = [] {
    // Signalled from inside the pool, so whoever waits on pool_held knows that the thread is
    // really taken and not merely that work was queued.
    ordered_calls->pool_held.set_value();
    ordered_calls->pool_may_go.get_future().wait();
  };
  co_await call.app().runtime().blocking(std::move(hold));
  call.reply_null();
}

Task<void> ordered_call(Call call) {
  const int value = call.arg<int>("value");
  if (value == 1) {
    // Held up on its worker, as a loaded machine may hold it.
    ordered_calls->first_started.set_value();
    // A plain blocking wait, not a co_await: it occupies the runtime worker itself, so the other
    // calls need further workers to get past it.
    ordered_calls->first_may_go.get_future().wait();
  }
  auto record = [value] {
    const std::lock_guard lock(ordered_calls->mutex);
    ordered_calls->ran.push_back(value);
  };
  co_await call.app().runtime().blocking(std::move(record));
  call.reply_null();
}

// Polls every millisecond and gives up after 20 s, so a call that never reaches the pool fails the
// test instead of hanging it. It must return void, as gtest's ASSERT macros require.
void wait_for_outstanding(core::App& app, std::size_t count, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app.runtime().blocking_outstanding() < count) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "waited for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(RunCommand, ACallHeldUpBeforeTheBlockingPoolIsStillServedBeforeLaterCalls) {
  OrderedCalls calls;
  ordered_calls = &calls;
  core::AppOptions options;
  // With four workers, calls 2 and 3 can proceed while call 1 blocks one of them; with a single
  // pool thread, blocking work runs one piece at a time and its order can be observed.
  options.runtime_workers = 4;
  options.blocking_threads = 1;
  AppFixture fixture(options);
  ReplyLog log;
  const CommandEntry holder{"hold_pool", CommandKind::Async, nullptr, &hold_the_pool};
  const CommandEntry entry{"ordered", CommandKind::Async, nullptr, &ordered_call};
  auto hold = fixture.call("hold_pool", json::Value::object(), log);
  run_command(fixture.app(), holder, hold);
  // The pool's only thread must be taken before the ordered calls start; otherwise their work
  // could run as soon as it arrived.
  calls.pool_held.get_future().wait();
  for (int value : {1, 2, 3}) {
    auto invocation = fixture.call("ordered", json::Value{{"value", value}}, log);
    run_command(fixture.app(), entry, invocation);
    // Call 1 must be sitting on its worker before call 2 is issued, so that it is certainly the
    // first to start and the last to reach the pool.
    if (value == 1) calls.first_started.get_future().wait();
  }
  // Three outstanding are the holder plus calls 2 and 3; the fourth, awaited below, is call 1.
  wait_for_outstanding(fixture.app(), 3, "calls 2 and 3 to reach the pool");
  calls.first_may_go.set_value();
  wait_for_outstanding(fixture.app(), 4, "call 1 to reach the pool");
  // Freed only when all the work is queued. Call 1 arrived last, so running in order of arrival
  // would put 1 at the end of ran; the expected {1, 2, 3} is the order in which the calls were
  // issued.
  calls.pool_may_go.set_value();
  EXPECT_EQ(log.wait_for(4).size(), 4u);
  // Shutdown comes before ran is read, because the test reads it without taking the mutex.
  fixture.app().shutdown();
  EXPECT_EQ(calls.ran, (std::vector<int>{1, 2, 3}));
  ordered_calls = nullptr;
}

TEST(Call, MissingManagedStateFailsTheCommandInsteadOfTheProcess) {
  // A type local to this test, so nothing can have registered a state for it. The lookup throws
  // CommandError, the same type that run_command turns into an error reply.
  struct NeverManaged {};
  AppFixture fixture;
  ReplyLog log;
  Call call(fixture.app(), fixture.call("x", json::Value::object(), log));
  EXPECT_THROW(call.state<NeverManaged>(), CommandError);
}

}  // namespace
}  // namespace tx::app
