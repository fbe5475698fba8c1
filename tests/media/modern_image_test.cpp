// Modern pictures behind paths: which names are modern, the source reading
// limits, the decode gate's order and the general reader's path of
// decode_any_image_file.
#include "media/modern_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "media/modern_decode.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::media {
namespace modern_image_test {
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A 2 x 1 BMP, 24 bits: a red pixel, then a blue one.
std::string tiny_bmp() {
  const std::string row = std::string("\x00\x00\xFF", 3) + std::string("\xFF\x00\x00", 3) + std::string(2, '\0');
  std::string info = le32(40) + le32(2) + le32(1) + le16(1) + le16(24) + le32(0) + le32(row.size()) + le32(2835) +
                     le32(2835) + le32(0) + le32(0);
  return "BM" + le32(14 + 40 + row.size()) + le32(0) + le32(54) + info + row;
}

TEST(ModernImagePath, ExtensionDecides) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/p/photo.AVIF", true}, {"/p/x.Jxl", true},   {"/p/photo.avifs", false}, {"/p/avif", false},
      {"/p/.avif", false},     {"/p.avif/x", false}, {"/p/a.b.jxl", true},      {"/p/photo.", false},
  };
  for (const auto& [path, modern] : cases) EXPECT_EQ(is_modern_image_path(path), modern) << path;
}

TEST(ImageSource, SizeLimitsAndNonFiles) {
  test::TempDir temp;
  const fs::path empty = temp.path() / "empty.avif", full = temp.path() / "full.jxl",
                 over = temp.path() / "over.jxl", fifo = temp.path() / "pipe.avif";
  write_file(empty, "");
  write_file(full, "");
  fs::resize_file(full, kModernSourceLimit);
  write_file(over, "");
  fs::resize_file(over, kModernSourceLimit + 1);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(test::result_text(read_image_source_file(empty.string())), kSourceEmptyOrTooLarge);
  EXPECT_EQ(read_image_source_file(full.string()).value().size(), kModernSourceLimit);
  EXPECT_EQ(test::result_text(read_image_source_file(over.string())), kSourceEmptyOrTooLarge);
  // Neither blocks: a FIFO without a writer is refused from its type.
  EXPECT_EQ(test::result_text(read_image_source_file(fifo.string())), kImageSourceNotAFile);
  // A folder fails at the open, with the system's text.
  const auto folder = read_image_source_file(temp.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code(), EISDIR);
  EXPECT_EQ(read_image_source_file((temp.path() / "missing.jxl").string()).error().os_code(), ENOENT);
}

// A viewer decode waiting for the gate goes before an ordinary caller that
// is waiting too, whichever came first; every entry is left on every path.
TEST(DecodeGate, ViewerOvertakesWaitingThumbnails) {
  DecodeGate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard lock(order_mutex);
    order.emplace_back(who);
  };
  auto wait_queued = [&](std::uint64_t count) {
    const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
    while (gate.queued() != count) {
      if (std::chrono::steady_clock::now() > until) test::abort_waiting_for("callers at the decode gate", test::wait_deadline());
      std::this_thread::yield();
    }
  };

  gate.enter();  // a decode in progress
  auto thumbnail = std::async(std::launch::async, [&] {
    DecodeGatePass pass(gate, DecodeGatePass::Priority::Ordinary);
    note("thumbnail");
  });
  wait_queued(1);
  auto viewer = std::async(std::launch::async, [&] {
    DecodeGatePass pass(gate, DecodeGatePass::Priority::Viewer);
    note("viewer");
  });
  wait_queued(2);
  gate.leave();
  test::get_within(viewer, "the viewer decode");
  test::get_within(thumbnail, "the thumbnail decode");
  EXPECT_EQ(order, (std::vector<std::string>{"viewer", "thumbnail"}));
  EXPECT_EQ(gate.queued(), 0u);
}

TEST(DecodeAnyImageFile, GeneralPicturesByContentModernByName) {
  test::TempDir temp;
  DecodeGate gate;
  // A BMP named .png decodes as what its content is.
  write_file(temp.path() / "picture.png", tiny_bmp());
  const auto bmp = decode_any_image_file(gate, (temp.path() / "picture.png").string());
  ASSERT_TRUE(bmp) << bmp.error().text();
  EXPECT_EQ(bmp->width, 2u);
  EXPECT_EQ(bmp->height, 1u);

  // The same bytes named .avif go to the modern decoder, which refuses them.
  write_file(temp.path() / "picture.avif", tiny_bmp());
  EXPECT_EQ(test::result_text(decode_any_image_file(gate, (temp.path() / "picture.avif").string())),
            kInvalidModernSignature);
  // The failed decode left the gate usable.
  gate.enter();
  gate.leave();
}

}  // namespace modern_image_test
}  // namespace tx::media
