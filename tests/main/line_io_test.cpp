// The host's line reader: lines up to the bound come whole, longer ones are
// refused and skipped to their line feed, however the bytes arrive.
#include "main/line_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tx::host {
namespace {

// Each line as its text, or "<too long>" when refused.
std::vector<std::string> read_lines(const std::string& input, std::size_t bound) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  {
    LineReader reader(fds[0], bound);
    while (auto line = reader.next()) {
      lines.push_back(line->status == LineStatus::Complete ? line->text : "<too long>");
    }
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, LinesUpToTheBoundComeWholeLongerOnesAreRefused) {
  struct Case {
    const char* what;
    std::string input;
    Lines expected;
  };
  const Case cases[] = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"empty lines", "\n\n", {"", ""}},
      {"last line without a line feed", "a\nlast", {"a", "last"}},
      {"exactly the bound", "12345678\nok\n", {"12345678", "ok"}},
      {"one byte over", "123456789\nok\n", {"<too long>", "ok"}},
      {"over, at the end of input", "x\n123456789", {"x", "<too long>"}},
      {"over, then nothing", "123456789\n", {"<too long>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_lines(c.input, 8), c.expected) << c.what;
  }
}

// Lines bigger than one read: the bound holds across reads, and the bytes of
// a refused line are skipped across reads too.
TEST(LineReader, BoundAndSkippingSpanManyReads) {
  constexpr std::size_t kBound = 100'000;
  const std::string at_bound(kBound, 'a');
  const std::string over(kBound + 1, 'b');
  const std::string far_over(5 * kBound, 'c');
  const std::string big(70'000, 'd');

  EXPECT_EQ(read_lines(at_bound + "\nok\n", kBound), (Lines{at_bound, "ok"}));
  EXPECT_EQ(read_lines(over + "\nok\n", kBound), (Lines{"<too long>", "ok"}));
  EXPECT_EQ(read_lines(far_over + "\nok\nfine", kBound), (Lines{"<too long>", "ok", "fine"}));
  // A long line handed over with the buffer keeps what was read after it.
  EXPECT_EQ(read_lines(big + "\nb\nc\n" + big, kBound), (Lines{big, "b", "c", big}));
  EXPECT_EQ(read_lines("x\n" + far_over, kBound), (Lines{"x", "<too long>"}));
}

}  // namespace
}  // namespace tx::host
