// Thumbnails of many photos at once: each JPEG is decoded at the smallest
// scale that still fills the box, the decodes share one memory budget that
// holds further ones back, and the fitted picture keeps its colours in
// every layout the decoder hands back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/thumbnail_decode_budget.h"
#include "fs/thumbnails.h"
#include "media/image_reader.h"
#include "media/modern_image.h"
#include "platform/jpeg_encoding.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::fs {
namespace thumbnail_budget_test {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Polls until at least `count` acquire calls are queued, so a test checks "still held back" only
// once the other thread has really reached the queue. Without this wait, such a check could pass
// merely because the thread had not started yet. A count that is never reached throws after the
// deadline.
void wait_for_waiting(const DecodeBudget& budget, std::uint64_t count, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  while (budget.waiting() < count) {
    if (std::chrono::steady_clock::now() > until) throw test::WaitTimedOut(what, test::wait_deadline());
    std::this_thread::sleep_for(1ms);
  }
}

TEST(DecodeBudget, HoldsFurtherDecodesBackUntilTheBytesComeBack) {
  // Four places for two decodes, so only the byte limit can hold the second one back.
  DecodeBudget budget(100, 4);
  // The optional lets the test give the lease back at a chosen moment through reset().
  std::optional<DecodeBudget::Lease> first(budget.acquire(70));
  std::atomic<bool> second_in = false;
  auto second = std::async(std::launch::async, [&] {
    auto lease = budget.acquire(40);
    second_in = true;
  });
  wait_for_waiting(budget, 1, "the second decode to queue");
  EXPECT_FALSE(second_in) << "70 + 40 bytes are over the budget of 100";
  first.reset();
  test::get_within(second, "the second decode to be let in");
  // The second lease is granted only after the first is returned, so the sums held are 70 and then
  // 40, never 110.
  EXPECT_EQ(budget.high_water(), 70u);

  // A decode larger than the whole budget runs, alone.
  { auto huge = budget.acquire(500); }
  // The peak counts the full 500 bytes, although they exceed the budget. The 40-byte lease ended
  // with its lambda, before its future became ready, so nothing else is held here.
  EXPECT_EQ(budget.high_water(), 500u);
}

TEST(DecodeBudget, RunsNoMoreDecodesThanItHasPlaces) {
  // Three leases of one byte come nowhere near 1,000 bytes, so only the two places can make the
  // third wait.
  DecodeBudget budget(1'000, 2);
  std::optional<DecodeBudget::Lease> a(budget.acquire(1)), b(budget.acquire(1));
  std::atomic<bool> third_in = false;
  auto third = std::async(std::launch::async, [&] {
    auto lease = budget.acquire(1);
    third_in = true;
  });
  wait_for_waiting(budget, 1, "the third decode to queue");
  EXPECT_FALSE(third_in);
  // `a` stays held, so the third decode brings the number running back to two and the peak must
  // not pass that.
  b.reset();
  test::get_within(third, "the third decode to take the freed place");
  EXPECT_EQ(budget.most_running(), 2u);
}

TEST(DecodeBudget, LetsTheEarliestCallInFirstWhateverOrderTheyAsk) {
  DecodeBudget budget(1'000, 1);
  // Holds the only place until all three calls are queued; otherwise the first to ask would be let
  // in at once, whatever its order.
  std::optional<DecodeBudget::Lease> running(budget.acquire(1, 0));
  std::mutex mutex;
  std::vector<int> admitted;
  const auto decode = [&](std::uint64_t order) {
    // `order` is copied because the parameter is gone by the time the thread may read it.
    return std::async(std::launch::async, [&, order] {
      // The lease is declared before the lock and so outlives it: the number is recorded while the
      // place is still taken, and with one place the list shows the true order of admission.
      auto lease = budget.acquire(1, order);
      const std::lock_guard lock(mutex);
      admitted.push_back(static_cast<int>(order));
    });
  };
  // The calls queue as 30, 10, 20, each wait fixing its position. The expected 10, 20, 30 is then
  // neither first come, first served nor the reverse.
  auto later = decode(30);
  wait_for_waiting(budget, 1, "the call of order 30 to queue");
  auto earlier = decode(10);
  wait_for_waiting(budget, 2, "the call of order 10 to queue");
  auto between = decode(20);
  wait_for_waiting(budget, 3, "the call of order 20 to queue");
  running.reset();
  test::get_within(later, "the call of order 30 to be let in");
  test::get_within(earlier, "the call of order 10 to be let in");
  test::get_within(between, "the call of order 20 to be let in");
  EXPECT_EQ(admitted, (std::vector<int>{10, 20, 30}));
}

// A photo of 4,000 x 3,000 with a colour in each half.
std::string twelve_megapixel_jpeg() {
  constexpr std::uint32_t kWidth = 4'000, kHeight = 3'000;
  // 4,000 * 3,000 * 3 is 36,000,000 bytes, the size of one full decode.
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = &rgb[(std::size_t{y} * kWidth + x) * 3];
      // Red and blue swap between the halves, while green climbs from 0 in the top row to 254 in
      // the last.
      pixel[0] = x < kWidth / 2 ? 220 : 20;
      pixel[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
      pixel[2] = x < kWidth / 2 ? 20 : 220;
    }
  auto jpeg = platform::encode_rgb_jpeg(rgb.data(), kWidth, kHeight, 90);
  // ASSERT macros need a function returning void, so the helpers that return a value throw
  // instead.
  if (!jpeg) throw std::runtime_error(jpeg.error().text());
  return *jpeg;
}

media::DecodedImage decoded(const std::string& path) {
  auto image = media::decode_image_file(path);
  if (!image) throw std::runtime_error(image.error().text());
  return std::move(*image);
}

TEST(ThumbnailBudget, TwentyTwelveMegapixelThumbnailsAtOnceStayWithinTheBudget) {
  test::TempDir temp;
  // A cache folder of the test's own keeps entries from earlier runs from answering in place of a
  // decode.
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", (temp.path() / "cache").string());
  const auto first = temp.path() / "photo-0.jpg";
  test::write_file(first, twelve_megapixel_jpeg());
  std::vector<std::string> photos{first.string()};
  for (int i = 1; i < 20; ++i) {
    photos.push_back((temp.path() / ("photo-" + std::to_string(i) + ".jpg")).string());
    // Links give twenty distinct paths while the photo is encoded and stored only once.
    stdfs::create_hard_link(first, photos.back());
  }
  media::DecodeGate gate;
  const DeviceItemExport no_devices = [](const std::string&) -> Result<std::string> {
    return fail_text(ErrorKind::Unsupported, "no devices here");
  };
  const DecodeBudget& budget = thumbnail_decode_budget();
  std::vector<std::future<Result<std::string>>> calls;
  // std::launch::async puts each call on its own thread; a deferred call would run only when its
  // result is asked for, one after another.
  for (const std::string& photo : photos)
    calls.push_back(std::async(std::launch::async,
                               [&, photo] { return write_system_thumbnail_file(gate, no_devices, photo, 256, 256); }));
  std::vector<std::string> entries;
  for (auto& call : calls) {
    auto entry = test::get_within(call, "a thumbnail of the twenty");
    ASSERT_TRUE(entry) << entry.error().text();
    entries.push_back(*entry);
  }
  // One full decode alone holds 36 MB; twenty at once 720 MB.
  EXPECT_GT(budget.high_water(), 0u);
  EXPECT_LE(budget.high_water(), budget.bytes());
  // At an eighth of each side the photo is 500 x 375, or 562,500 bytes, which still covers the 256
  // x 192 result. The allowance of 8 MiB per place is far above that and far below the 36 MB of a
  // full decode.
  EXPECT_LE(budget.high_water(), std::uint64_t{budget.decodes()} * 8 * 1024 * 1024)
      << "each decode holds about a sixty-fourth of the photo, not all of it";
  EXPECT_LE(budget.most_running(), budget.decodes());

  const media::DecodedImage thumbnail = decoded(entries.front());
  EXPECT_EQ(thumbnail.width, 256u);
  EXPECT_EQ(thumbnail.height, 192u);
  ASSERT_EQ(thumbnail.bands, 3u);
  // Row 96 is the middle one, and columns 10 and 245 lie far from the colour edge at 128, where
  // scaling and JPEG blend the halves.
  const std::uint8_t* left = &thumbnail.pixels[(96 * 256 + 10) * 3];
  const std::uint8_t* right = &thumbnail.pixels[(96 * 256 + 245) * 3];
  // The margin of 12 absorbs JPEG loss. Green is left out because it depends on the row.
  EXPECT_NEAR(left[0], 220, 12);
  EXPECT_NEAR(left[2], 20, 12);
  EXPECT_NEAR(right[0], 20, 12);
  EXPECT_NEAR(right[2], 220, 12);
}

// A picture of the given layout, black on the left half and white (full
// alpha) on the right.
media::DecodedImage halves(std::uint32_t width, std::uint32_t height, std::uint32_t bands,
                           std::uint32_t bytes_per_sample) {
  media::DecodedImage image{width, height, bands, bytes_per_sample, {}};
  image.pixels.resize(std::size_t{width} * height * bands * bytes_per_sample);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t b = 0; b < bands; ++b) {
        // The last of two or four bands is alpha; one or three bands have none.
        const bool alpha = bands == 2 || bands == 4 ? b == bands - 1 : false;
        const std::uint32_t top = bytes_per_sample == 2 ? 0xFFFF : 0xFF;
        // Alpha is full in both halves, so the black one is opaque black. A width of 1001 splits
        // into 500 black and 501 white columns.
        const std::uint32_t value = alpha || x >= width / 2 ? top : 0;
        const std::size_t at = ((std::size_t{y} * width + x) * bands + b) * bytes_per_sample;
        if (bytes_per_sample == 2) {
          const auto wide = static_cast<std::uint16_t>(value);
          // Copies the sample in the machine's byte order without requiring the byte buffer to be
          // aligned for 16-bit access.
          std::memcpy(&image.pixels[at], &wide, 2);
        } else {
          image.pixels[at] = static_cast<std::uint8_t>(value);
        }
      }
  return image;
}

TEST(ThumbnailFitting, EveryLayoutKeepsItsHalvesWhenReducedOrEnlarged) {
  // The longer side fills the box: 640 x 320 shrinks to 64 x 32 and 6 x 3 grows to the same. For
  // 1001 x 7 in a box of 100 the height works out at about 0.7 and must come out as 1, not 0.
  const struct {
    std::uint32_t width, height, bands, bytes_per_sample, box;
    std::uint32_t fitted_width, fitted_height;
  } cases[] = {
      {640, 320, 1, 1, 64, 64, 32},  {640, 320, 2, 2, 64, 64, 32}, {640, 320, 3, 1, 64, 64, 32},
      {640, 320, 4, 1, 64, 64, 32},  {640, 320, 3, 2, 64, 64, 32}, {6, 3, 3, 1, 64, 64, 32},
      {1001, 7, 4, 2, 100, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " of " << c.bands << " bands, "
                                    << c.bytes_per_sample << " bytes");
    auto jpeg = encode_thumbnail_image(halves(c.width, c.height, c.bands, c.bytes_per_sample), c.box, c.box, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    auto decoder = platform::PictureDecoder::from_bytes(*jpeg);
    ASSERT_TRUE(decoder);
    auto picture = decoder->decode({});
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_EQ(picture->width, c.fitted_width);
    EXPECT_EQ(picture->height, c.fitted_height);
    const std::size_t row = picture->height / 2;
    // Samples the third column from either edge, 2 and 61 at a width of 64, well away from the
    // blended middle.
    const std::uint8_t* left = &picture->pixels[(row * picture->width + 2) * picture->bands];
    const std::uint8_t* right = &picture->pixels[(row * picture->width + picture->width - 3) * picture->bands];
    // Counts the bands of the decoded picture, not those of the case: JPEG carries no alpha, so
    // layouts with it come back with fewer.
    for (std::uint32_t b = 0; b < picture->bands; ++b) {
      EXPECT_LE(left[b], 12) << "band " << b;
      EXPECT_GE(right[b], 243) << "band " << b;
    }
  }
}

}  // namespace thumbnail_budget_test
}  // namespace tx::fs
