/*
 * Writes decoded frames as a PNG, or as an animated PNG when there is more than one. The encoder
 * hands its bytes to a sink piece by piece, so the same path fills a string in memory or a file
 * that is written under a temporary name and then renamed. Descriptive chunks go out before the
 * frame data, and the end chunk closes the picture. One writer serves the whole image and holds
 * the counter that the animation chunks share, so these must be produced in output order.
 */
#include "media/decoded_png.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/file_handle.h"

namespace tx::media {
namespace {

// Used both as the size of the deflate output buffer, which bounds the compressed data in one
// chunk, and as the fill level at which the file sink writes out.
constexpr std::size_t kPngChunkData = 1 << 20;

void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
void put_be16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

class PngWriter {
 public:
  explicit PngWriter(const PngSink& sink) : sink_(sink) {}

  Result<void> chunk(std::string_view type, std::string_view data) {
    std::string head;
    put_be32(head, static_cast<std::uint32_t>(data.size()));
    head.append(type);
    // The checksum covers type and data but not the length field, as PNG requires. Exactly four
    // bytes of `type` are read here.
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    // zlib answers 0 for a null buffer, which an empty view may hold.
    if (!data.empty()) crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    TX_TRY(sink_(head));
    if (!data.empty()) TX_TRY(sink_(data));
    std::string tail;
    put_be32(tail, static_cast<std::uint32_t>(crc));
    return sink_(tail);
  }
  Result<void> raw(std::string_view bytes) { return sink_(bytes); }

  // fcTL and fdAT chunks draw from this one counter. Two frames with one data chunk each give fcTL
  // 0, IDAT without a number, fcTL 1 and fdAT 2.
  std::uint32_t next_sequence() { return sequence_++; }

 private:
  // Kept by reference, so the sink must outlive the writer.
  const PngSink& sink_;
  std::uint32_t sequence_ = 0;
};

Error zlib_error(const z_stream& stream, int code) {
  std::string text = stream.msg != nullptr ? stream.msg : ::zError(code);
  return Error::with_text(ErrorKind::Other, std::move(text));
}

// The frame's pixels, filtered row by row and deflated, as IDAT chunks or
// (later frames of an animation) fdAT chunks with their sequence numbers.
Result<void> write_frame_data(PngWriter& writer, const DecodedFrame& frame, bool as_fdat) {
  z_stream stream{};
  if (const int code = ::deflateInit(&stream, 3); code != Z_OK) return fail(zlib_error(stream, code));
  // Frees the deflate state on every way out, including the early returns on errors.
  struct Ender {
    z_stream& s;
    ~Ender() { ::deflateEnd(&s); }
  } ender{stream};

  const std::size_t row_bytes = std::size_t{frame.width} * 4 * frame.bytes_per_sample;
  // One byte more than the pixels, for the filter type that starts each PNG row: 100 RGBA pixels
  // at 16 bits make 800 bytes and a row of 801.
  std::string row(row_bytes + 1, '\0');
  std::string out(kPngChunkData, '\0');
  std::string chunk_data;
  auto flush_out = [&](bool all) -> Result<void> {
    const std::size_t produced = out.size() - stream.avail_out;
    // Before the end only a full buffer goes out, which keeps chunks large; `all` lets the partly
    // filled last one through. The sequence number is drawn after this test, so skipped calls
    // leave no gaps in the numbering.
    if (produced == 0 || (!all && stream.avail_out != 0)) return {};
    std::string data;
    if (as_fdat) put_be32(data, writer.next_sequence());
    data.append(out.data(), produced);
    TX_TRY(writer.chunk(as_fdat ? "fdAT" : "IDAT", data));
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    return {};
  };
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool sixteen = frame.bytes_per_sample == 2;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* source = frame.pixels.data() + y * row_bytes;
    row[0] = 0;  // no filter
    // PNG stores 16-bit samples with the high byte first, so each pair is swapped here: 0x1234
    // lies in memory as 34 12 and goes out as 12 34.
    if (sixteen && std::endian::native == std::endian::little) {
      for (std::size_t i = 0; i < row_bytes; i += 2) {
        row[1 + i] = static_cast<char>(source[i + 1]);
        row[2 + i] = static_cast<char>(source[i]);
      }
    } else {
      std::copy(source, source + row_bytes, row.begin() + 1);
    }
    stream.next_in = reinterpret_cast<Bytef*>(row.data());
    stream.avail_in = static_cast<uInt>(row.size());
    // deflate() can stop with input left over when the output buffer is full; flushing empties
    // that buffer and the next round takes the rest.
    while (stream.avail_in > 0) {
      if (const int code = ::deflate(&stream, Z_NO_FLUSH); code != Z_OK) return fail(zlib_error(stream, code));
      TX_TRY(flush_out(false));
    }
  }
  // With Z_FINISH, Z_OK means that output space ran out before the stream was complete, so the
  // call is repeated on an emptied buffer until Z_STREAM_END.
  for (;;) {
    const int code = ::deflate(&stream, Z_FINISH);
    if (code != Z_OK && code != Z_STREAM_END) return fail(zlib_error(stream, code));
    TX_TRY(flush_out(code == Z_STREAM_END));
    if (code == Z_STREAM_END) break;
  }
  return {};
}

Result<std::string> compress_profile(std::string_view profile) {
  // compressBound() gives the worst case, so a single call has enough room; compress2() then
  // stores the real length in `size`.
  uLongf size = ::compressBound(static_cast<uLong>(profile.size()));
  std::string out(size, '\0');
  const int code = ::compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                               reinterpret_cast<const Bytef*>(profile.data()), static_cast<uLong>(profile.size()), 9);
  if (code != Z_OK) return fail_text(ErrorKind::Other, ::zError(code));
  out.resize(size);
  return out;
}

}  // namespace

PngDelay png_frame_delay(double duration_ms) {
  double numerator;
  std::uint16_t denominator;
  // The delay is a fraction of a second whose two parts must each fit 16 bits. 40 ms becomes
  // 40/1000, while 70000 ms would not fit and becomes 70/1.
  if (duration_ms > 65535.0) {
    numerator = std::round(duration_ms / 1000.0);
    denominator = 1;
  } else {
    numerator = std::round(duration_ms);
    denominator = 1000;
  }
  // std::clamp would let NaN through, and converting that to an integer is undefined. NaN, zero
  // and negative durations all end up as 1/1000 of a second.
  numerator = std::clamp(std::isnan(numerator) ? 0.0 : numerator, 1.0, 65535.0);
  return {static_cast<std::uint16_t>(numerator), denominator};
}

Result<void> encode_decoded_png(const DecodedModernImage& image, const PngSink& sink) {
  if (image.frames.empty()) return fail_text(ErrorKind::Invalid, std::string(kImageHasNoFrames));
  PngWriter writer(sink);
  const DecodedFrame& first = image.frames.front();
  TX_TRY(writer.raw(std::string_view("\x89PNG\r\n\x1A\n", 8)));
  std::string header;
  put_be32(header, first.width);
  put_be32(header, first.height);
  header.push_back(static_cast<char>(first.bytes_per_sample == 2 ? 16 : 8));
  header.append(std::string_view("\x06\x00\x00\x00", 4));  // RGBA, deflate, adaptive filters, no interlace
  TX_TRY(writer.chunk("IHDR", header));
  if (!image.icc_profile.empty()) {
    // The explicit length keeps the two null bytes, which would otherwise end the literal.
    std::string data("_\0\0", 3);  // profile name, its end, compression method 0
    data += TX_TRY(compress_profile(image.icc_profile));
    TX_TRY(writer.chunk("iCCP", data));
  }
  const bool animated = image.frames.size() > 1;
  // The frame count has to be announced before the first IDAT chunk, or readers take the file for
  // a still picture.
  if (animated) {
    std::string data;
    put_be32(data, static_cast<std::uint32_t>(image.frames.size()));
    put_be32(data, image.loop_count);
    TX_TRY(writer.chunk("acTL", data));
  }
  if (image.cicp) {
    // The last two values say that no colour matrix applies, since the samples are RGB, and that
    // they use the full range.
    const char data[4] = {static_cast<char>(image.cicp->primaries), static_cast<char>(image.cicp->transfer), 0, 1};
    TX_TRY(writer.chunk("cICP", std::string_view(data, 4)));
  }
  if (image.content_light_level) {
    std::string data;
    put_be32(data, image.content_light_level->max_cll);
    put_be32(data, image.content_light_level->max_pall);
    TX_TRY(writer.chunk("cLLI", data));
  }
  for (std::size_t index = 0; index < image.frames.size(); ++index) {
    const DecodedFrame& frame = image.frames[index];
    // The control chunks below place each frame at offset 0,0 over the whole canvas, so sizes must
    // agree. A mismatch in a later frame shows up after earlier bytes have reached the sink, so
    // partial output is of no use on failure.
    if (frame.width != first.width || frame.height != first.height)
      return fail_text(ErrorKind::Invalid, std::string(kInconsistentFrames));
    if (animated) {
      std::string control;
      put_be32(control, writer.next_sequence());
      put_be32(control, frame.width);
      put_be32(control, frame.height);
      put_be32(control, 0);
      put_be32(control, 0);
      const PngDelay delay = png_frame_delay(frame.duration_ms);
      put_be16(control, delay.numerator);
      put_be16(control, delay.denominator);
      control.append(std::string_view("\0\0", 2));  // dispose none, blend source
      TX_TRY(writer.chunk("fcTL", control));
    }
    // The first frame is written as IDAT even in an animation, so that readers without animation
    // support can show it as a still.
    TX_TRY(write_frame_data(writer, frame, index > 0));
  }
  return writer.chunk("IEND", {});
}

Result<std::string> encode_decoded_png_bytes(const DecodedModernImage& image) {
  std::string out;
  TX_TRY(encode_decoded_png(image, [&out](std::string_view bytes) -> Result<void> {
    out.append(bytes);
    return {};
  }));
  return out;
}

Result<std::filesystem::path> write_decoded_png(const std::filesystem::path& temporary,
                                                const DecodedModernImage& image,
                                                const std::filesystem::path& final_path) {
  // O_EXCL makes the call fail if the name already exists, even as a link, and mode 0600 limits
  // access to the owner.
  platform::FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fail_errno(errno, temporary.string());
  if (image.frames.empty()) return fail_text(ErrorKind::Invalid, std::string(kImageHasNoFrames));
  std::string buffer;
  const int fd = file.get();
  TX_TRY(encode_decoded_png(image, [&](std::string_view bytes) -> Result<void> {
    buffer.append(bytes);
    if (buffer.size() < kPngChunkData) return {};
    TX_TRY(platform::write_all(fd, buffer));
    buffer.clear();
    return {};
  }));
  // Writes what stayed below the threshold. Closing before the rename lets a late write error
  // surface while the picture has no final name yet.
  TX_TRY(platform::write_all(fd, buffer));
  TX_TRY(file.close());
  // The rename swaps the finished file in as one step, so a reader of the final path does not meet
  // a half-written picture.
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) return fail_errno(errno, final_path.string());
  return final_path;
}

}  // namespace tx::media
