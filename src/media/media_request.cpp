/*
 * Limits media file reading by a byte budget, a deadline and the obsolescence of the request being
 * served. The request context lies in a thread-local slot, from which a BudgetedMediaReader copies
 * it when built; its reads and seeks then pass gate() before the system call. The text file reader
 * at the end is built on top of this.
 */
#include "media/media_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "json/utf8.h"
#include "media/local_file_open.h"

namespace tx::media {
namespace {

// Seen by its own thread alone, so a reader must be built on the thread where the context was
// installed.
thread_local std::optional<MediaRequestContext> media_request_slot;

}  // namespace

std::optional<MediaRequestContext> current_media_request_context() { return media_request_slot; }

namespace detail {
// Returns the previous context so that the caller can put it back afterwards.
std::optional<MediaRequestContext> swap_media_request_context(std::optional<MediaRequestContext> context) {
  return std::exchange(media_request_slot, std::move(context));
}
}  // namespace detail

const operations::Clock& system_media_clock() {
  static const operations::Clock clock;
  return clock;
}

BudgetedMediaReader::BudgetedMediaReader(platform::FileHandle file, std::uint64_t budget,
                                         const operations::Clock& clock)
    : file_(std::move(file)),
      remaining_(budget),
      context_(current_media_request_context()),
      clock_(clock),
      deadline_(clock.read() + kMediaReadDeadline) {}

// Runs before a system call and cannot interrupt one already blocked. Obsolescence is tested
// first, so it wins when the budget is spent too.
Result<void> BudgetedMediaReader::gate() const {
  if (context_ && context_->obsolete()) return fail_text(ErrorKind::Other, std::string(kObsoleteMediaRequest));
  if (clock_.read() >= deadline_ || remaining_ == 0)
    return fail_text(ErrorKind::Other, std::string(kMediaReadBudgetExceeded));
  return {};
}

Result<std::size_t> BudgetedMediaReader::read(std::span<char> destination) {
  TX_TRY(gate());
  // Trimming to the rest of the budget keeps the subtraction below from wrapping: with 10 bytes
  // left, a request for 32 asks for 10.
  const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(destination.size(), remaining_));
  const ssize_t got = ::read(file_.get(), destination.data(), asked);
  if (got < 0) return fail_errno(errno);
  remaining_ -= static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

Result<std::uint64_t> BudgetedMediaReader::seek(std::int64_t offset, int whence) {
  TX_TRY(gate());
  const off_t position = ::lseek(file_.get(), static_cast<off_t>(offset), whence);
  if (position < 0) return fail_errno(errno);
  return static_cast<std::uint64_t>(position);
}

bool is_media_gate_failure(const Error& error) {
  return error.kind() == ErrorKind::Other &&
         (error.text() == kObsoleteMediaRequest || error.text() == kMediaReadBudgetExceeded);
}

std::optional<std::string> read_media_text_file(std::string_view path, const operations::Clock& clock) {
  auto file = open_local_file_without_recall(path);
  if (!file) return std::nullopt;
  struct ::stat info {};
  // The file can still grow after this check, so the loop below enforces the budget as well.
  if (::fstat(file->get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kMediaTextSizeCap)
    return std::nullopt;
  BudgetedMediaReader reader(std::move(*file), kMediaTextBudget, clock);
  std::string bytes;
  std::size_t chunk = 32;  // small probes first: most sidecars are short
  for (;;) {
    const std::size_t filled = bytes.size();
    bytes.resize(filled + chunk);
    auto got = reader.read(std::span(bytes.data() + filled, chunk));
    if (!got) {
      // Drops the unfilled tail, so that a retry after an interruption starts at the same offset.
      bytes.resize(filled);
      if (got.error().os_code() == EINTR) continue;
      return std::nullopt;
    }
    bytes.resize(filled + *got);
    if (*got == 0) break;
    if (bytes.size() >= kMediaTextBudget) return std::nullopt;
    // With full reads the chunks run 32, 32, 64, 128 and so on, doubling the text up to steps of
    // 65,536.
    chunk = std::min<std::size_t>(std::max<std::size_t>(chunk, bytes.size()), 65'536);
  }
  if (bytes.size() >= kMediaTextBudget || !json::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tx::media
