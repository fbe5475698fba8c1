// The gate of every media read: obsolescence, the deadline, the byte budget,
// and the per-thread slot that carries the request's context.
#include "media/media_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "test_support/temp_dir.h"

namespace tx::media {
namespace media_request_test {

// A clock that moves only when the test moves it.
class HandClock final : public operations::Clock {
 public:
  time_point read() const override { return now_; }
  void advance(duration step) { now_ += step; }

 private:
  time_point now_{std::chrono::seconds(1000)};
};

// The clock is shared by the readers of one test and they consult it on each check, so advancing
// it ages a reader that already exists.
class MediaGate : public ::testing::Test {
 protected:
  // The counter gives each call a new file, so readers in one test never share one. The temporary
  // stream is destroyed at the end of its statement, which flushes the bytes before the file is
  // opened for reading.
  platform::FileHandle open_bytes(std::size_t size, char fill = 'a') {
    const auto path = folder_.path() / ("f" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return platform::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string write_text(const std::string& name, const std::string& bytes) {
    const auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  test::TempDir folder_;
  int files_ = 0;
  HandClock clock_;
};

// Success becomes the empty string, so a call that should have failed shows up as a text mismatch.
template <class T>
std::string failure_text(const Result<T>& result) {
  return result ? "" : result.error().text();
}

TEST_F(MediaGate, BudgetDeadlineAndSeeks) {
  char buffer[16];
  {
    // The 16-byte buffer is larger than the file, so the first read takes all 10 bytes and leaves
    // a budget of 0. From then on the budget is checked before the file: the second read is an
    // error, not the 0 of an ordinary end of file.
    BudgetedMediaReader reader(open_bytes(10), 10, clock_);
    EXPECT_EQ(reader.read(buffer).value(), 10U) << "exactly the budget";
    EXPECT_EQ(failure_text(reader.read(buffer)), kMediaReadBudgetExceeded) << "even at the end of the file";
    EXPECT_EQ(failure_text(reader.seek(0, SEEK_SET)), kMediaReadBudgetExceeded) << "a seek at zero remaining";
  }
  {
    BudgetedMediaReader reader(open_bytes(10), 4, clock_);
    EXPECT_EQ(reader.read(buffer).value(), 4U) << "a read asks for no more than remains";
    // Two bytes before the end of 10 is offset 8, so only 2 bytes can be read. The budget falls
    // from 4 to 2: it is charged for the bytes delivered, not for the 16 asked for.
    BudgetedMediaReader seeking(open_bytes(10), 4, clock_);
    EXPECT_EQ(seeking.seek(-2, SEEK_END).value(), 8U);
    EXPECT_EQ(seeking.remaining(), 4U) << "seeks cost nothing";
    EXPECT_EQ(seeking.read(buffer).value(), 2U);
    EXPECT_EQ(seeking.remaining(), 2U);
  }
  {
    BudgetedMediaReader reader(open_bytes(10), 100, clock_);
    // At 749 ms a read still works and at 750 ms it fails, counted from the reader's construction.
    // Only 1 of the 100 budget bytes is spent by then, so the refusal comes from the deadline
    // although both limits share one text.
    clock_.advance(std::chrono::milliseconds(749));
    EXPECT_EQ(reader.read(std::span(buffer, 1)).value(), 1U);
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(failure_text(reader.read(buffer)), kMediaReadBudgetExceeded) << "the deadline itself counts as past";
    EXPECT_EQ(failure_text(reader.seek(0, SEEK_SET)), kMediaReadBudgetExceeded);
  }
}

TEST_F(MediaGate, ObsoleteRequestsAndTheThreadSlot) {
  char buffer[4];
  std::stop_source request;
  // Declared out here so that the reader outlives the installed context. The later reads show that
  // it took the context at construction and no longer needs the slot.
  std::optional<BudgetedMediaReader> made_inside;
  install_media_request_context(MediaRequestContext(request.get_token()), [&] {
    made_inside.emplace(open_bytes(10), 100, clock_);
    EXPECT_TRUE(current_media_request_context());
  });
  EXPECT_FALSE(current_media_request_context()) << "the slot is empty again";
  BudgetedMediaReader made_outside(open_bytes(10), 100, clock_);
  EXPECT_EQ(made_inside->read(buffer).value(), 4U);
  request.request_stop();
  EXPECT_EQ(failure_text(made_inside->read(buffer)), kObsoleteMediaRequest) << "the raised flag reaches a copy";
  EXPECT_EQ(failure_text(made_inside->seek(0, SEEK_SET)), kObsoleteMediaRequest);
  EXPECT_EQ(made_outside.read(buffer).value(), 4U) << "a reader made without a context is never obsolete";

  // Made while an already obsolete context is installed: the first read fails.
  install_media_request_context(MediaRequestContext(request.get_token()), [&] {
    BudgetedMediaReader reader(open_bytes(10), 100, clock_);
    EXPECT_EQ(failure_text(reader.read(buffer)), kObsoleteMediaRequest);
  });

  // Nested installs and an unwinding one restore what the slot held.
  std::stop_source outer;
  install_media_request_context(MediaRequestContext(outer.get_token()), [&] {
    // A default stop_token can never be stopped, so the inner context cannot become obsolete. That
    // is how the check after the throw tells the contexts apart: a full slot alone would not prove
    // that the outer one is back.
    EXPECT_THROW(install_media_request_context(MediaRequestContext(std::stop_token()),
                                               []() -> int { throw std::runtime_error("work failed"); }),
                 std::runtime_error);
    ASSERT_TRUE(current_media_request_context());
    outer.request_stop();
    EXPECT_TRUE(current_media_request_context()->obsolete()) << "the outer context is back";
  });
  EXPECT_FALSE(current_media_request_context());
}

TEST_F(MediaGate, TextFilesUpToOneMebibyteOfUtf8) {
  // The cap is inclusive: this length is returned whole, and one byte more is refused rather than
  // cut off.
  const std::string at_cap(kMediaTextSizeCap, 'x');
  EXPECT_EQ(read_media_text_file(write_text("cap.nfo", at_cap), clock_), at_cap);
  EXPECT_FALSE(read_media_text_file(write_text("over.nfo", at_cap + "x"), clock_));
  // The byte order mark counts as valid UTF-8 and stays in the returned text.
  EXPECT_EQ(read_media_text_file(write_text("bom.nfo", "\xEF\xBB\xBFhi"), clock_), "\xEF\xBB\xBFhi");
  // E9 opens a three-byte UTF-8 sequence, but the text ends there, so the whole file is refused.
  EXPECT_FALSE(read_media_text_file(write_text("latin1.nfo", "caf\xE9"), clock_));
  EXPECT_FALSE(read_media_text_file((folder_.path() / "missing.nfo").string(), clock_));
  EXPECT_FALSE(read_media_text_file(folder_.path().string(), clock_));
  std::stop_source request;
  request.request_stop();
  // The file itself is readable and valid, which leaves the stopped request as the reason for the
  // empty result.
  const auto path = write_text("fine.nfo", "<title>x</title>");
  EXPECT_FALSE(install_media_request_context(MediaRequestContext(request.get_token()),
                                             [&] { return read_media_text_file(path, clock_); }));
}

}  // namespace media_request_test
}  // namespace tx::media
