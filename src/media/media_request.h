// What bounds every read of a media file's properties or sidecar text: a
// byte budget, a deadline of 750 ms per opened file, and the obsolescence of
// the media request that asked for it. The request's context travels in a
// per-thread slot, so that the readers deep inside a tag library need not be
// handed it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "operations/operation_types.h"
#include "platform/file_handle.h"

namespace tx::media {

inline constexpr std::string_view kObsoleteMediaRequest = "Obsolete media request";
inline constexpr std::string_view kMediaReadBudgetExceeded = "Media property read budget exceeded";
inline constexpr operations::Clock::duration kMediaReadDeadline = std::chrono::milliseconds(750);
inline constexpr std::uint64_t kMediaTextSizeCap = 1'048'576;
// One byte more than the cap, so that the end-of-file read of a file of
// exactly the cap still passes the gate.
inline constexpr std::uint64_t kMediaTextBudget = kMediaTextSizeCap + 1;
inline constexpr std::uint64_t kMediaPropertiesBudget = 8'388'608;

// The obsolete flag of one media request: the stop token of the request's
// stop source, raised once and never lowered. Copies share the flag.
class MediaRequestContext {
 public:
  explicit MediaRequestContext(std::stop_token token) : token_(std::move(token)) {}
  bool obsolete() const { return token_.stop_requested(); }

 private:
  std::stop_token token_;
};

// A copy of the context in the calling thread's slot, or none.
std::optional<MediaRequestContext> current_media_request_context();

namespace detail {
// Puts `context` into the slot and gives back what it held; the caller
// restores it (install_media_request_context does, also on unwinding).
std::optional<MediaRequestContext> swap_media_request_context(std::optional<MediaRequestContext> context);
}  // namespace detail

// Runs `work` with `context` in the calling thread's slot; the slot holds
// exactly what it held before once this returns or unwinds.
template <class F>
decltype(auto) install_media_request_context(MediaRequestContext context, F&& work) {
  struct Restore {
    std::optional<MediaRequestContext> previous;
    ~Restore() { detail::swap_media_request_context(std::move(previous)); }
  } restore{detail::swap_media_request_context(std::move(context))};
  return std::forward<F>(work)();
}

// The system's monotonic clock, for readers that are given none.
const operations::Clock& system_media_clock();

// One opened media file read under the gate. Used by one thread at a time;
// it owns the file and closes it when dropped.
class BudgetedMediaReader {
 public:
  // Takes the calling thread's context at creation: installing another one
  // later does not reach this reader.
  BudgetedMediaReader(platform::FileHandle file, std::uint64_t budget,
                      const operations::Clock& clock = system_media_clock());

  // Bytes placed (0 at the end of the file). A system failure is returned
  // unchanged and costs nothing; the gate's failures are of kind Other.
  Result<std::size_t> read(std::span<char> destination);
  // The new absolute position; a seek costs no budget but passes the gate.
  Result<std::uint64_t> seek(std::int64_t offset, int whence);

  std::uint64_t remaining() const { return remaining_; }
  int fd() const { return file_.get(); }

 private:
  Result<void> gate() const;

  platform::FileHandle file_;
  std::uint64_t remaining_;
  std::optional<MediaRequestContext> context_;
  const operations::Clock& clock_;
  operations::Clock::time_point deadline_;
};

// The gate's failures, which read loops must not retry.
bool is_media_gate_failure(const Error& error);

// The whole file as UTF-8 text when it is at most 1 MiB; none on every
// failure, the gate's included.
std::optional<std::string> read_media_text_file(std::string_view path,
                                                const operations::Clock& clock = system_media_clock());

}  // namespace tx::media
