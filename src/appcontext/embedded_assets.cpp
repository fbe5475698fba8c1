/*
 * Looks up stored Brotli streams by key and decodes them into fresh strings, and collects the CSP
 * hashes that apply to a page. The table keeps views of the stored data, so decoding happens anew
 * on each lookup and nothing is cached.
 */
#include "appcontext/embedded_assets.h"

#include <brotli/decode.h>

#include <memory>
#include <new>

namespace tx::appcontext {
namespace {

// Output grows in blocks of this size; the first capacity is the stored
// length, since a stream rarely decodes to less.
constexpr std::size_t kDecodeBlock = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> decode_asset_stream(AssetStream stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Running out of memory is thrown, which keeps it apart from nullopt, the answer for a damaged
  // stream.
  if (!decoder) throw std::bad_alloc();

  std::string out;
  out.reserve(stream.size());
  std::size_t written = 0;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    // Leaves at least one block free before each call. The first pass grows the string from 0 to
    // 4096 bytes; once those are full, the next grows it to 8192. Growing may move the buffer, so
    // next_out is computed again on each pass.
    if (out.size() - written < kDecodeBlock) out.resize(written + kDecodeBlock);
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t available_out = out.size() - written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the stream's end
        // Cuts off the unused rest of the last block, which would otherwise be returned as zero
        // bytes.
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input read: cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> EmbeddedAssetTable::lookup_asset(std::string_view key) const {
  const AssetStream* stream = assets_.find(key);
  if (stream == nullptr) return std::nullopt;
  return decode_asset_stream(*stream);
}

std::vector<CspHashEntry> EmbeddedAssetTable::page_csp_hashes(std::string_view page_key) const {
  // A page without an entry of its own still gets the shared hashes.
  std::vector<CspHashEntry> hashes(script_hashes_.begin(), script_hashes_.end());
  if (const CspHashList* own = page_hashes_.find(page_key)) {
    hashes.insert(hashes.end(), own->begin(), own->end());
  }
  return hashes;
}

}  // namespace tx::appcontext
