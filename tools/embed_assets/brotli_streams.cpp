/*
 * Compresses each distinct file content once and records which stream each file uses.
 * Deduplication runs first on the calling thread; then the workers and the caller draw indexes
 * from a shared counter, each writing only its own slot of the result.
 */
#include "brotli_streams.h"

#include <brotli/encode.h>

#include <atomic>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace tx::embed {
namespace {

constexpr int kWindowBits = 22;

std::string compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

StreamSet compress_files(const std::vector<SourceFile>& files, int quality, unsigned jobs) {
  StreamSet set;
  std::vector<std::string_view> contents;
  std::unordered_map<std::string_view, std::size_t> first_use;
  for (const SourceFile& file : files) {
    // Contents A, B, A give two streams and the indexes 0, 1, 0. The views point into `files`,
    // which outlives the workers.
    auto [it, inserted] = first_use.try_emplace(file.bytes, contents.size());
    if (inserted) contents.push_back(file.bytes);
    set.stream_of_file.push_back(it->second);
  }

  set.streams.resize(contents.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i = next++; i < contents.size() && !failed; i = next++) {
      try {
        set.streams[i] = compress(contents[i], quality);
      } catch (...) {
        // Only the first thread to fail stores its exception; the flag also stops the others from
        // taking more work.
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t thread_count = std::min<std::size_t>(std::max(jobs, 1u), contents.size());
  for (std::size_t t = 1; t < thread_count; ++t) workers.emplace_back(work);
  work();
  // Joins the workers, so `failure` and the streams are complete before they are read.
  workers.clear();
  if (failure) std::rethrow_exception(failure);
  return set;
}

}  // namespace tx::embed
