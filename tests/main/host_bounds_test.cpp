// What a hostile or careless caller can make the headless host hold: one
// endless line, a huge argument, calls piling up unanswered.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "main/headless_host.h"
#include "main/host_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr std::string_view kSecondCall = R"({"id":2,"cmd":"is_development_build"})" "\n";

TEST(HostBounds, ATwoGibibyteLineIsRefusedSkippedAndNeverHeld) {
  test::HostProcess host;
  host.start_reading_output();
  host.write(R"({"id":1,"cmd":"is_development_build","args":{"a":")");
  const std::string mebibyte(1 << 20, 'x');
  for (int i = 0; i < 2048; ++i) host.write(mebibyte);
  host.write("\"}}\n");
  host.write(kSecondCall);
  const auto exit = host.finish();

  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(lines_of(exit.output),
            (std::vector<std::string>{
                fmt::format(R"({{"id":null,"err":"invalid request: line longer than {} bytes"}})",
                            host::kMaxLineBytes),
                R"({"id":2,"ok":false})"}));
  // At most one bound's worth of the line is held, about 257 MiB (with the
  // growth of its buffer and the sanitizer's own, about a GiB); the whole
  // line alone would be two.
  EXPECT_LT(exit.peak_memory_kb, 1400 * 1024);
}

// The biggest call the bound is made for: 50 MiB of content at four
// characters a byte.
TEST(HostBounds, TheBiggestLegalWriteGoesThroughWithoutBlowingUp) {
  constexpr std::size_t kBytes = 52'428'800;
  test::TempDir temp;
  const auto target = temp.path() / "big.bin";
  test::HostProcess host;
  host.start_reading_output();
  host.write(fmt::format(R"({{"id":1,"cmd":"write_binary_file","args":{{"path":{},"content":[)",
                         json::to_text(target.string())));
  // Values from 100 to 255 take three digits and a comma each; they repeat
  // every 156 bytes.
  constexpr std::size_t kPeriod = 156;
  static_assert(kBytes % kPeriod != 0);
  std::string period;
  for (std::size_t value = 100; value < 256; ++value) period += fmt::format("{},", value);
  std::string batch;
  for (int i = 0; i < 1680; ++i) batch += period;  // a MiB of text
  for (std::size_t left = kBytes / kPeriod; left > 0;) {
    const std::size_t periods = std::min<std::size_t>(left, 1680);
    host.write(std::string_view(batch).substr(0, periods * period.size()));
    left -= periods;
  }
  host.write(std::string_view(period).substr(0, kBytes % kPeriod * 4 - 1));
  host.write("]}}\n");
  host.write(kSecondCall);
  // Reading and writing 200 MiB of call under the sanitizers takes tens of
  // seconds on a busy machine: the end is waited for longer than a reply.
  host.set_deadline(5 * test::wait_deadline());
  const auto exit = host.finish();

  EXPECT_EQ(exit.code, 0);
  const auto lines = lines_of(exit.output);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{R"({"id":1,"ok":null})", R"({"id":2,"ok":false})"}));
  std::string expected(kBytes, '\0');
  for (std::size_t index = 0; index < kBytes; ++index) {
    expected[index] = static_cast<char>(100 + index % kPeriod);
  }
  EXPECT_TRUE(test::read_file(target) == expected);
  // The line alone is 200 MiB; each element held as a JSON value would cost
  // 16 bytes more, 800 MiB. Measured above what an idle host holds, which
  // grows with the code linked in (several hundred MiB under the sanitizers).
  test::HostProcess idle;
  idle.start_reading_output();
  const auto idle_exit = idle.finish();
  EXPECT_LT(exit.peak_memory_kb - std::min(exit.peak_memory_kb, idle_exit.peak_memory_kb), 700 * 1024)
      << "idle host " << idle_exit.peak_memory_kb << " kB";
}

// Replies that cannot go out keep calls waiting; the host then stops taking
// more, and takes them again once replies flow.
TEST(HostBounds, WaitingCallsStopTheReadingUntilRepliesGoOut) {
  constexpr int kCalls = 20'000;
  test::TempDir temp;
  std::string input;
  for (int id = 0; id < kCalls; ++id) {
    input += fmt::format(R"({{"id":{},"cmd":"path_exists","args":{{"path":{}}}}})", id,
                         json::to_text(temp.path().string())) +
             "\n";
  }
  test::HostProcess host;
  // Once the host answers, nobody reads its replies for a while: write until
  // it has taken nothing more for some time.
  host.write(kSecondCall);
  ASSERT_EQ(host.read_line(), R"({"id":2,"ok":false})");
  std::size_t taken = 0;
  for (auto idle_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - idle_since < std::chrono::milliseconds(700);) {
    const std::size_t now = host.write_some(std::string_view(input).substr(taken));
    if (now > 0) idle_since = std::chrono::steady_clock::now();
    taken += now;
    if (taken == input.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two pipes of replies and calls, one read of the host and the calls in
  // flight come to some 400 KB; the whole input is 1.5 MB.
  EXPECT_LT(taken, 700'000u) << "of " << input.size();

  host.start_reading_output();
  host.write(std::string_view(input).substr(taken));
  const auto exit = host.finish();
  EXPECT_EQ(exit.code, 0);
  std::set<int> ids;
  for (const auto& line : lines_of(exit.output)) {
    const auto reply = json::Value::parse(line);
    EXPECT_EQ(reply.at("ok"), true) << line;
    ids.insert(reply.at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace tx
