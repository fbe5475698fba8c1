// Modern pictures (JPEG XL, AVIF) behind file paths: which paths are modern,
// reading their bytes within the size and cloud rules, one decode at a time
// in the process with the viewer first, and the operations built on that.
// Every other picture goes to the general image reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image_metadata.h"
#include "media/image_reader.h"
#include "media/image_records.h"
#include "platform/file_handle.h"

namespace tx::media {

inline constexpr std::string_view kImageSourceNotAFile = "Image source is not a file";
inline constexpr std::string_view kImageCloudOnly = "Image content is cloud-only; download it before decoding";

// One modern decode at a time in the process; priority callers (the viewer)
// overtake ordinary ones (thumbnails, scans) that are still waiting. A
// managed state: one instance serves the whole process.
class DecodeGate {
 public:
  void enter_priority();
  void enter();
  void leave();
  // Callers of either kind waiting now (tests hold a decode and watch it).
  std::uint64_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t waiters_ = 0;  // priority callers waiting
  std::uint64_t queued_ = 0;
  bool busy_ = false;
};

// Holds the gate for a scope.
class DecodeGatePass {
 public:
  enum class Priority : bool { Ordinary, Viewer };
  DecodeGatePass(DecodeGate& gate, Priority priority) : gate_(gate) {
    priority == Priority::Viewer ? gate_.enter_priority() : gate_.enter();
  }
  ~DecodeGatePass() { gate_.leave(); }
  DecodeGatePass(const DecodeGatePass&) = delete;
  DecodeGatePass& operator=(const DecodeGatePass&) = delete;

 private:
  DecodeGate& gate_;
};

Result<void> ensure_image_not_cloud_only(std::string_view path);

// At most 64 MiB of a regular file; the handle is closed on every path.
Result<std::string> read_image_source(platform::FileHandle handle);
Result<std::string> read_image_source_file(std::string_view path);

// Any picture for fingerprinting: a modern one's first frame (RGBA, 8 or
// 16 bits, through the gate), any other in the layout the file has.
Result<DecodedImage> decode_any_image_file(DecodeGate& gate, std::string_view path);

}  // namespace tx::media
