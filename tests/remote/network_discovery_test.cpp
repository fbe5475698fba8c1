// Network neighbourhood listings over scripted sources: the root forms, the
// root cache on a clock the test moves, discovery's deadlines with sources
// held past them, the merge rule and the diagnostic lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/runtime.h"
#include "remote/network_discovery.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::remote::discovery_test {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A clock that stands still until the test moves it, so the age of the cached root can be set
// exactly and without sleeping. The count is atomic, which lets other threads read it while the
// test advances it.
class MovedClock final : public operations::Clock {
 public:
  time_point read() const override { return time_point(duration(now_.load())); }
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000'000};
};

// Holds a source until the test lets it go; opens by itself when the test
// ends, so no held work outlives the test's runtime.
class Gate {
 public:
  ~Gate() { open(); }
  // The flag is set under the mutex so that a waiter cannot check it, miss the change and then
  // sleep through the notification. A gate never closes again, so opening it twice, as the
  // destructor may do, changes nothing.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // Returns at once when the gate is already open. If the test never opens it, the run is
    // aborted with a message after the deadline rather than hanging.
    if (!opened_.wait_for(lock, test::wait_deadline(), [&] { return open_; })) {
      test::abort_waiting_for("the test to release a held source", test::wait_deadline());
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Builds a resource whose path is the name behind two backslashes; is_server is set for the type
// "server" and for no other, so printers and shares come out false.
NetworkResource entry(std::string name, std::string type = "server") {
  return {name, "\\\\" + name, type == "server", type};
}

Names names_of(const std::vector<NetworkResource>& list) {
  Names names;
  for (const auto& item : list) names.push_back(item.name);
  return names;
}

// A source that answers a fixed list, records what it was asked, and waits
// at its gate first when it has one.
struct ScriptedSource {
  std::vector<NetworkResource> answer;
  Gate* gate = nullptr;
  std::mutex mutex;
  std::vector<std::optional<std::string>> asked;

  // The location is recorded before waiting, so a held call is already visible to the test. The
  // lock is released before the gate, otherwise locations() would block for as long as the source
  // is held.
  std::vector<NetworkResource> operator()(const std::optional<std::string>& location) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(location);
    }
    if (gate != nullptr) gate->wait();
    return answer;
  }
  std::vector<std::optional<std::string>> locations() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

// Wires scripted sources, a movable clock and a real runtime into a discovery. The sources refer
// back to the fixture, so what a test changes in their answers or gates applies to later calls.
class NetworkDiscoveryTest : public ::testing::Test {
 protected:
  NetworkDiscovery discovery() {
    NetworkSources sources{[this] {
                             ++printer_calls;
                             return printers;
                           },
                           [this](const auto& location) { return shell(location); },
                           [this](const auto& location) { return wnet(location); }};
    return {sources, limits, &cache, [this](std::function<void()> work) { runtime.post_blocking(std::move(work)); }};
  }
  // Builds a new discovery for each listing, so changes to limits count from the next call on,
  // while the cache is shared between calls.
  std::vector<NetworkResource> list(const std::string& path, bool force = false) {
    return enumerate_network(discovery(), path, force);
  }

  MovedClock clock;
  // Bound to the clock, which is therefore declared before it and destroyed after it.
  NetworkRootCache cache{clock};
  std::vector<NetworkResource> printers;
  std::atomic<int> printer_calls{0};
  // Both waits are generous by default, so a deadline plays a part just where a test shortens one.
  DiscoveryLimits limits{test::wait_deadline(), test::wait_deadline()};
  ScriptedSource shell, wnet;
  // Destroyed in this order: the gates let held sources go, the runtime
  // waits for them, and only then goes what they use.
  core::Runtime runtime{1, 4};
  Gate shell_gate, wnet_gate;
};

TEST(NetworkRoot, OnlyTheEmptyTextAndTheExactPrefixAreTheRoot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"NETWORK://", true},   {"NETWORK:/", false},
      {" NETWORK://", false}, {"network://", false}, {"NETWORK:// ", false},
      {"\\\\SERVER", false}};
  for (const auto& [path, root] : cases) EXPECT_EQ(is_network_root(path), root) << '"' << path << '"';
}

TEST(NetworkMerge, NamesMatchWhenEqualAfterFoldingAsciiOnly) {
  EXPECT_TRUE(same_network_name("SERVER1", "server1"));
  EXPECT_TRUE(same_network_name("Living Room", "LIVING room"));
  EXPECT_FALSE(same_network_name("ÄRGER", "ärger"));  // only A-Z fold
  EXPECT_FALSE(same_network_name("PC1", "PC1 "));
  EXPECT_FALSE(same_network_name("PC1", "PC2"));

  // The first of a name wins, whatever its type, also within one list.
  std::vector<NetworkResource> merged = {entry("Laser", "printer")};
  // Starting from Laser, this adds SERVER1 and ÄRGER and drops "laser" and "server1" as known
  // names. The second merge drops "Server1", keeps "ärger" because Ä is not folded, and adds PC2.
  merge_network_resources(merged, {entry("SERVER1"), entry("laser"), entry("server1", "share"), entry("ÄRGER")});
  merge_network_resources(merged, {entry("Server1", "workgroup"), entry("ärger"), entry("PC2")});
  EXPECT_EQ(names_of(merged), (Names{"Laser", "SERVER1", "ÄRGER", "ärger", "PC2"}));
  EXPECT_EQ(merged[1].resource_type, "server");
}

// The unit is the largest that gives at least 1, and trailing zeros are cut: 1250 ms is "1.25s"
// and 350400 µs is "350.4ms". One second and a nanosecond keeps its nine decimals, so nothing is
// rounded away.
TEST(CompactDuration, LargestUnitWithEverySignificantDigit) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {1250ms, "1.25s"},
      {350400us, "350.4ms"},
      {1s, "1s"},
      {1'000'000'001ns, "1.000000001s"},
      {45s, "45s"},
      {1ms, "1ms"},
      {1500ns, "1.5µs"},
      {999ns, "999ns"},
      {0ns, "0ns"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_compact_duration(value), text);
}

TEST(LocationDescription, DebugFormOfTheShellLocation) {
  EXPECT_EQ(describe_location(std::nullopt), "None");
  // Each backslash and quote is escaped in the output, so the two backslashes in front of the
  // server name are printed as four.
  EXPECT_EQ(describe_location("\\\\SERVER"), "Some(\"\\\\\\\\SERVER\")");
  EXPECT_EQ(describe_location("a\"b"), "Some(\"a\\\"b\")");
}

TEST_F(NetworkDiscoveryTest, UnforcedRootWithoutPrintersAnswersEmptyAndCachesNothing) {
  for (const std::string root : {"", "NETWORK://"}) {
    EXPECT_TRUE(list(root).empty());
    // An empty printer answer must not be stored, or it would be served as a valid root until it
    // went stale.
    EXPECT_FALSE(cache.get());
  }
  EXPECT_EQ(printer_calls, 2);  // asked again each time
  EXPECT_TRUE(shell.locations().empty());
  EXPECT_TRUE(wnet.locations().empty());
}

// The unforced root answers quickly with printers alone and caches them; a forced one asks the
// sources as well and puts the merge in their place.
TEST_F(NetworkDiscoveryTest, PrintersFirstThenAForcedListingReplacesThemWithTheMerge) {
  printers = {entry("Laser", "printer"), entry("Inkjet", "printer")};
  shell.answer = {entry("PC1")};
  wnet.answer = {entry("pc1"), entry("PC2")};

  EXPECT_EQ(names_of(list("")), (Names{"Laser", "Inkjet"}));
  EXPECT_EQ(names_of(*cache.get()), (Names{"Laser", "Inkjet"}));

  const auto forced = list("NETWORK://", true);
  // Two printers plus PC1 and PC2: "pc1" from the second source is the same name as PC1 and is
  // counted once.
  ASSERT_EQ(forced.size(), 4u);
  EXPECT_EQ(names_of(forced)[0], "Laser");
  EXPECT_EQ(names_of(forced)[1], "Inkjet");
  EXPECT_TRUE(same_network_name(forced[2].name, "PC1")) << "one of PC1/pc1, whichever came first";
  EXPECT_EQ(forced[3].name, "PC2");
  // Exactly one call without a location also shows that the earlier unforced listing did not ask
  // this source.
  EXPECT_EQ(shell.locations(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(wnet.locations(), (std::vector<std::optional<std::string>>{std::nullopt}));

  // The merge is what the unforced root now serves, without the spooler.
  printer_calls = 0;
  EXPECT_EQ(names_of(list("")), names_of(forced));
  EXPECT_EQ(printer_calls, 0);
}

TEST_F(NetworkDiscoveryTest, ACachedRootIsServedUpTo299WholeSeconds) {
  shell.answer = {entry("PC1")};
  list("", true);
  // Age is compared in whole seconds: 299.9 s counts as 299 and is still served, and the further
  // 100 ms make it 300.
  clock.advance(299'900ms);
  EXPECT_EQ(names_of(list("")), (Names{"PC1"}));

  clock.advance(100ms);  // 300 s: stale; the spooler answers and is stored
  printers = {entry("Laser", "printer")};
  EXPECT_EQ(names_of(list("")), (Names{"Laser"}));
  EXPECT_EQ(names_of(*cache.get()), (Names{"Laser"}));
}

TEST_F(NetworkDiscoveryTest, AForcedRootWithoutAnAnswerInTimeIsEmptyAndLeavesTheCacheEmpty) {
  // Seeds an older root so that the final check means something: a forced listing discards it even
  // when nothing arrives to take its place.
  cache.store({entry("Old")});
  shell.gate = &shell_gate;
  wnet.gate = &wnet_gate;
  // Both gates are shut, so this short wait is what ends the listing. The gates open on
  // destruction, which lets the held sources finish.
  limits.command_wait = 50ms;
  EXPECT_TRUE(list("", true).empty());
  EXPECT_FALSE(cache.get());
}

TEST_F(NetworkDiscoveryTest, ASourcePastTheCollectionDeadlineIsDropped) {
  printers = {entry("Laser", "printer")};
  shell.answer = {entry("PC1")};
  wnet.answer = {entry("LATE")};
  wnet.gate = &wnet_gate;  // held until the answer is in
  // Shortens the collection and leaves the command wait long, so the caller still receives what
  // had arrived. That partial merge is also what gets cached.
  limits.collection = 100ms;
  EXPECT_EQ(names_of(list("", true)), (Names{"Laser", "PC1"}));
  EXPECT_EQ(names_of(*cache.get()), (Names{"Laser", "PC1"}));
}

TEST_F(NetworkDiscoveryTest, LocationsBelowTheRootReachEachSourceAndAreNeverCached) {
  struct Case {
    std::string path;
    std::string shell_location, wnet_location;
  };
  // The exact prefix is removed first; the shell then needs two leading backslashes and gets them
  // added where absent, while WNet receives the remaining text unchanged. A lower-case or
  // incomplete prefix is not removed but treated as part of a name.
  const std::vector<Case> cases = {
      {"\\\\SERVER", "\\\\SERVER", "\\\\SERVER"},
      {"NETWORK://\\\\SERVER", "\\\\SERVER", "\\\\SERVER"},
      {"NETWORK://SERVER", "\\\\SERVER", "SERVER"},
      {"network://", "\\\\network://", "network://"},
      {"NETWORK:/", "\\\\NETWORK:/", "NETWORK:/"},
  };
  shell.answer = {entry("Music", "share")};
  for (const auto& c : cases) {
    // Forcing makes no difference below the root: the sources are asked again either way, and
    // neither the printers nor the cache are involved.
    for (const bool force : {false, true}) {
      EXPECT_EQ(names_of(list(c.path, force)), (Names{"Music"})) << c.path;
      EXPECT_EQ(shell.locations().back(), c.shell_location) << c.path;
      EXPECT_EQ(wnet.locations().back(), c.wnet_location) << c.path;
    }
  }
  EXPECT_EQ(printer_calls, 0);
  EXPECT_FALSE(cache.get());
}

TEST_F(NetworkDiscoveryTest, ACoordinatorThatCannotStartItsSourcesAnswersEmptyAtOnce) {
  NetworkDiscovery failing = discovery();
  // Shared ownership, because the post function may be copied and called from another thread; the
  // copies must count together.
  auto posted = std::make_shared<std::atomic<int>>(0);
  failing.post = [this, posted](std::function<void()> work) {
    // The first piece of work is the coordinator and goes through; the next one, a source it tries
    // to start, throws.
    if (++*posted > 1) throw std::runtime_error("no thread");  // the sources
    runtime.post_blocking(std::move(work));
  };
  // With an hour to wait, an answer within the test's own deadline cannot come from the timeout.
  // It must come from the coordinator giving up.
  failing.limits.command_wait = std::chrono::hours(1);
  auto answer = std::async(std::launch::async, [&] { return enumerate_network(failing, "\\\\SERVER", false); });
  EXPECT_TRUE(test::get_within(answer, "the answer of a coordinator that could not start").empty());
}

TEST_F(NetworkDiscoveryTest, ASourceThatThrowsContributesNothing) {
  NetworkDiscovery throwing = discovery();
  // The exception must stay within its source: the listing still returns what the shell found.
  throwing.sources.wnet = [](const auto&) -> std::vector<NetworkResource> { throw std::bad_alloc(); };
  shell.answer = {entry("PC1")};
  EXPECT_EQ(names_of(enumerate_network(throwing, "\\\\SERVER", false)), (Names{"PC1"}));
}

// Standard output is pointed at a file for the length of one listing.
class CapturedOutput {
 public:
  // Text already buffered is flushed before the switch, so it goes to the real output and not into
  // the captured lines.
  CapturedOutput() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
  }
  ~CapturedOutput() { restore(); }
  // Restores first, since that flushes the remaining text into the file; reading earlier could
  // miss the last lines.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void restore() {
    // Makes a second call harmless: lines() restores and the destructor calls this again, when the
    // saved descriptor is already closed.
    if (saved_ < 0) return;
    // Flushed while descriptor 1 still points at the file; after dup2 the buffered text would land
    // on the real output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Declared before path_, which is built from it.
  test::TempDir dir_;
  std::string path_ = (dir_.path() / "out").string();
  int saved_;
};

TEST_F(NetworkDiscoveryTest, DiagnosticLinesOfARootAndALocationDiscovery) {
  printers = {entry("Laser", "printer"), entry("Inkjet", "printer")};
  shell.answer = {entry("PC1")};
  wnet.answer = {entry("PC1"), entry("PC2")};
  // Durations vary from run to run, so the pattern fixes just their form: digits, an optional
  // fraction and one of the four units.
  const std::string duration = R"((\d+(\.\d+)?(s|ms|µs|ns)))";
  std::vector<std::string> root_lines, location_lines;
  {
    CapturedOutput output;
    list("", true);
    root_lines = output.lines();
  }
  {
    CapturedOutput output;
    list("NETWORK://\\\\SERVER");
    location_lines = output.lines();
  }

  ASSERT_EQ(root_lines.size(), 5u);
  EXPECT_EQ(root_lines[0], "[TX-NW] Found 2 instant printers");
  EXPECT_EQ(root_lines[1], "[TX-NW] Starting parallel discovery for: None");
  // The two sources report in whichever order they finish.
  std::sort(root_lines.begin() + 2, root_lines.begin() + 4);
  // After the sort the Shell line comes before the WNet line, as S sorts before W where the two
  // first differ. The counts are those of each source before merging, so PC1 appears in both.
  EXPECT_TRUE(std::regex_match(root_lines[2], std::regex(R"(\[TX-NW\] Shell finished in )" + duration + R"( \(found 1\))")))
      << root_lines[2];
  EXPECT_TRUE(std::regex_match(root_lines[3], std::regex(R"(\[TX-NW\] WNet finished in )" + duration + R"( \(found 2\))")))
      << root_lines[3];
  EXPECT_TRUE(std::regex_match(
      root_lines[4], std::regex(R"(\[TX-NW\] Merged and sending to command: 4 items \(Total Time: )" + duration + R"(\))")))
      << root_lines[4];

  // One line fewer than for the root, because no printers are looked up for a location. The two
  // lines in between may come in either order and are not checked.
  ASSERT_EQ(location_lines.size(), 4u);
  EXPECT_EQ(location_lines[0], R"([TX-NW] Starting parallel discovery for: Some("\\\\SERVER"))");
  // Two items: PC1, found by both sources and counted once, and PC2.
  EXPECT_TRUE(location_lines[3].starts_with("[TX-NW] Merged and sending to command: 2 items (Total Time: "))
      << location_lines[3];
}

}  // namespace
}  // namespace tx::remote::discovery_test
