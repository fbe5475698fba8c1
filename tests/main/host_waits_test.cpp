// The test's own waits on the host: one for what never comes fails by its
// deadline and names what it waited for, and what was read meanwhile stays.
#include <gtest/gtest.h>

#include <chrono>

#include "main/host_session.h"
#include "test_support/wait_deadline.h"

namespace tx {
namespace {

using namespace std::chrono_literals;

TEST(HostWaits, AWaitForWhatNeverComesFailsByItsDeadlineNamingIt) {
  test::HostSession session;
  session.send(1, "path_exists", {{"path", "/"}});
  session.send(2, "path_exists", {{"path", "/"}});
  EXPECT_EQ(session.reply(2)["ok"], true);  // the host is up
  session.host().set_deadline(300ms);
  const auto start = std::chrono::steady_clock::now();
  try {
    session.event("never-sent");
    ADD_FAILURE() << "the wait ended without its event";
  } catch (const test::WaitTimedOut& timed_out) {
    EXPECT_STREQ(timed_out.what(), R"(waited 300 ms for the event "never-sent", which never came)");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // What was read while waiting stays for the next wait.
  EXPECT_EQ(session.reply(1)["ok"], true);
  try {
    session.reply(3);
    ADD_FAILURE() << "the wait ended without its reply";
  } catch (const test::WaitTimedOut& timed_out) {
    EXPECT_STREQ(timed_out.what(), "waited 300 ms for the reply to call 3, which never came");
  }
}

}  // namespace
}  // namespace tx
