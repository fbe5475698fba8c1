/*
 * Turns a member's raw bytes into its content through a chain of pull sources, where a decoder
 * asks the source beneath it for more input when its own has run out. make_raw_decoder picks the
 * decoder for the method, and with_crc_check can wrap the result. A decoder owns its raw source
 * and keeps its stream state between reads, so a member is read once, front to back. A read of
 * zero bytes marks the end.
 */
#include "archive/raw_zip_decoders.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

#include <fmt/format.h>

#include "archive/deflate64.h"

namespace tx::archive {

namespace {

constexpr std::size_t kRawPiece = 128 * 1024;

Error decode_error(std::string_view what) { return Error::with_text(ErrorKind::Corrupt, std::string(what)); }

// Holds the raw source alive for a decoder that borrows it.
class Deflate64Source final : public MemberSource {
 public:
  explicit Deflate64Source(std::unique_ptr<MemberSource> raw) : raw_(std::move(raw)), decoder_(*raw_) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override { return decoder_.read(into); }

 private:
  // Must stay declared before decoder_: members are initialised in this order, and decoder_ is
  // built from *raw_ and destroyed before it.
  std::unique_ptr<MemberSource> raw_;
  Deflate64Decoder decoder_;
};

// Serves both XZ and ZIP's LZMA; only start() differs, and the read loop is the same once a
// liblzma decoder is set up.
class LzmaSource final : public MemberSource {
 public:
  LzmaSource(std::unique_ptr<MemberSource> raw, bool zip_lzma, std::uint64_t declared)
      : raw_(std::move(raw)), zip_lzma_(zip_lzma), declared_(declared), input_(kRawPiece) {}
  // LZMA_STREAM_INIT makes this valid even when no read ever started the decoder.
  ~LzmaSource() override { lzma_end(&stream_); }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // Setup waits for the first read because it may have to read a header from raw_, and a
    // constructor could not return that failure.
    if (!started_) TX_TRY(start());
    if (ended_) return std::size_t{0};
    stream_.next_out = into.data();
    stream_.avail_out = into.size();
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && !input_done_) TX_TRY(refill());
      // Once the input is done the action stays LZMA_FINISH, as liblzma requires; it lets the
      // decoder hand out what it still holds without new input.
      const lzma_ret ret = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      // A stream cut short ends in LZMA_BUF_ERROR once no progress is possible.
      if (ret != LZMA_OK) return fail(decode_error(fmt::format("LZMA data error ({})", static_cast<int>(ret))));
    }
    return static_cast<std::size_t>(stream_.next_out - into.data());
  }

 private:
  // Called only when avail_in is zero, since it overwrites the whole buffer that next_in points
  // into.
  Result<void> refill() {
    const std::size_t got = TX_TRY(raw_->read(input_));
    if (got == 0) input_done_ = true;
    stream_.next_in = input_.data();
    stream_.avail_in = got;
    return {};
  }

  Result<void> start() {
    started_ = true;
    if (!zip_lzma_) {
      // No memory limit is set, and with no flags decoding ends after a single XZ stream. The
      // declared size plays no part here.
      if (lzma_stream_decoder(&stream_, UINT64_MAX, 0) != LZMA_OK) return fail(decode_error("XZ decoder failed"));
      return {};
    }
    // ZIP's LZMA: version (2 bytes), properties size (2 bytes), properties,
    // then a raw LZMA1 stream, with or without an end marker.
    std::uint8_t header[9];
    std::size_t have = 0;
    // A read may return fewer bytes than asked, so the 4 fixed bytes and the 5 property bytes are
    // gathered in a loop.
    while (have < sizeof header) {
      const std::size_t got = TX_TRY(raw_->read(std::span(header + have, sizeof header - have)));
      if (got == 0) return fail(decode_error("LZMA header is truncated"));
      have += got;
    }
    // The properties size is little-endian, so 5 is stored as 05 00. The version in bytes 0 and 1
    // is not looked at.
    if (header[2] != 5 || header[3] != 0) return fail(decode_error("LZMA header is invalid"));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header + 4, 5) != LZMA_OK)
      return fail(decode_error("LZMA header is invalid"));
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The stream may then end at the declared size or at an end marker. The size goes in as two
    // halves: 5 GiB, 0x140000000, gives low 0x40000000 and high 1.
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options->ext_size_low = static_cast<std::uint32_t>(declared_);
    options->ext_size_high = static_cast<std::uint32_t>(declared_ >> 32);
    const lzma_ret ret = lzma_raw_decoder(&stream_, filters);
    // liblzma allocated the options with malloc, as no allocator was passed, and the decoder no
    // longer needs them once it is set up.
    free(filters[0].options);
    if (ret != LZMA_OK) return fail(decode_error("LZMA decoder failed"));
    return {};
  }

  std::unique_ptr<MemberSource> raw_;
  bool zip_lzma_;
  std::uint64_t declared_;
  std::vector<std::uint8_t> input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool started_ = false;
  bool input_done_ = false;
  bool ended_ = false;
};

class ZstdSource final : public MemberSource {
 public:
  explicit ZstdSource(std::unique_ptr<MemberSource> raw)
      : raw_(std::move(raw)), stream_(ZSTD_createDStream()), input_(kRawPiece) {}
  ~ZstdSource() override { ZSTD_freeDStream(stream_); }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    ZSTD_outBuffer out{into.data(), into.size(), 0};
    while (out.pos < out.size) {
      if (in_.pos == in_.size) {
        if (input_done_) break;
        const std::size_t got = TX_TRY(raw_->read(input_));
        if (got == 0) {
          input_done_ = true;
          if (frame_open_) return fail(decode_error("Zstandard data is truncated"));
          break;
        }
        // in_ outlives this call: when the output fills first, the next read goes on with the
        // bytes left in input_.
        in_ = {input_.data(), got, 0};
      }
      const std::size_t hint = ZSTD_decompressStream(stream_, &out, &in_);
      if (ZSTD_isError(hint)) return fail(decode_error(ZSTD_getErrorName(hint)));
      // The hint is zero only when a frame is fully decoded and flushed, so input may end only
      // there. Another frame may follow, which is why zero does not stop the loop.
      frame_open_ = hint != 0;
    }
    return out.pos;
  }

 private:
  std::unique_ptr<MemberSource> raw_;
  ZSTD_DStream* stream_;
  std::vector<std::uint8_t> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool input_done_ = false;
  bool frame_open_ = false;
};

// Raw Deflate through zlib, for the members libzip must not decompress itself
// (see `ZipArchive::open_entry` on AE-2).
class InflateSource final : public MemberSource {
 public:
  explicit InflateSource(std::unique_ptr<MemberSource> raw) : raw_(std::move(raw)), input_(kRawPiece) {
    // Negative window bits select raw Deflate, without a zlib header or checksum. A failure here
    // is reported by the first read.
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~InflateSource() override {
    if (ready_) inflateEnd(&stream_);
  }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (!ready_) return fail(decode_error("Deflate decoder failed"));
    if (ended_) return std::size_t{0};
    stream_.next_out = into.data();
    // zlib counts in 32 bits, so a larger buffer is filled only in part by one call.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(into.size(), UINT32_MAX));
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        const std::size_t got = TX_TRY(raw_->read(input_));
        if (got == 0) return fail(decode_error("Deflate data is truncated"));
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int ret = inflate(&stream_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != Z_OK) return fail(decode_error("Deflate data error"));
    }
    return static_cast<std::size_t>(stream_.next_out - into.data());
  }

 private:
  std::unique_ptr<MemberSource> raw_;
  std::vector<std::uint8_t> input_;
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

// Keeps a running CRC of what passes through and compares it at the end, so a caller that stops
// before the zero-byte read gets no check. An empty member has CRC 0, the starting value.
class CrcCheckedSource final : public MemberSource {
 public:
  CrcCheckedSource(std::unique_ptr<MemberSource> inner, std::uint32_t expected)
      : inner_(std::move(inner)), expected_(expected) {}

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t got = TX_TRY(inner_->read(into));
    if (got == 0) {
      if (crc_ != expected_) return fail_text(ErrorKind::Corrupt, "CRC error");
      return got;
    }
    crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, into.data(), got));
    return got;
  }

 private:
  std::unique_ptr<MemberSource> inner_;
  std::uint32_t expected_;
  std::uint32_t crc_ = 0;
};

}  // namespace

// Store and Deflate are left out although make_raw_decoder takes them too.
bool is_raw_decoded_method(std::uint16_t method) {
  return method == kMethodDeflate64 || method == kMethodLzma || method == kMethodZstd || method == kMethodXz;
}

std::unique_ptr<MemberSource> make_raw_decoder(std::uint16_t method, std::unique_ptr<MemberSource> raw,
                                               std::uint64_t declared) {
  switch (method) {
    case kMethodDeflate64:
      return std::make_unique<Deflate64Source>(std::move(raw));
    case kMethodLzma:
      return std::make_unique<LzmaSource>(std::move(raw), true, declared);
    case kMethodXz:
      return std::make_unique<LzmaSource>(std::move(raw), false, declared);
    case kMethodZstd:
      return std::make_unique<ZstdSource>(std::move(raw));
    case kMethodStore:
      // Stored data needs no decoding, so the source itself is handed back.
      return raw;
    case kMethodDeflate:
      return std::make_unique<InflateSource>(std::move(raw));
    default:
      return nullptr;
  }
}

std::unique_ptr<MemberSource> with_crc_check(std::unique_ptr<MemberSource> inner, std::uint32_t expected) {
  return std::make_unique<CrcCheckedSource>(std::move(inner), expected);
}

}  // namespace tx::archive
