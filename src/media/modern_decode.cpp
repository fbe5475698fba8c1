/*
 * Turns AVIF and JPEG XL bytes held in memory into RGBA frames with an ICC profile and, where they
 * can be told, CICP code points. decode_modern_image picks the format from the leading bytes, and
 * decode_avif or decode_jxl then checks each frame's sides and the running byte total before it
 * allocates pixels. probe_modern_bytes stops after the headers and gives only size and Exif. The
 * codec and colour libraries are reached through tables of function pointers filled on first use,
 * and one that cannot be loaded is reported as Unsupported. Frames are packed without row padding,
 * four samples to a pixel and one or two bytes to a sample, which the geometry and scaling
 * functions rely on.
 */
#include "media/modern_decode.h"

#include <avif/avif.h>
#include <jxl/decode.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/library_loader.h"

namespace tx::media {
namespace {

// Most significant byte first: 00 00 01 02 gives 258. The cast to an unsigned byte matters because
// a signed char of 0x80 would extend to 0xFFFFFF80 and overwrite the higher bytes. There is no
// bounds check, so the caller must know that at + 4 lies within the bytes.
std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

Error animation_limit() { return Error::with_text(ErrorKind::TooLarge, std::string(kAnimationLimit)); }

// 500 frames, and the frames kept plus the next within 256 MiB.
Result<void> check_frame_budget(const std::vector<DecodedFrame>& frames, std::uint64_t next_bytes) {
  // Counts the frames already kept, so the 500th is admitted and the 501st refused.
  if (frames.size() >= kFrameLimit) return fail(animation_limit());
  // The total is summed afresh from the kept frames, so there is no counter to keep in step. Kept
  // frames count at their size after cropping, the next one at the size the caller passes in.
  std::uint64_t total = next_bytes;
  for (const DecodedFrame& frame : frames) total += frame.pixels.size();
  if (total > kAnimationByteLimit) return fail(animation_limit());
  return {};
}

// ---- libraries, opened on first use ----

struct LcmsTable {
  // decltype takes each signature from the library's own header without calling the function, so a
  // pointer cannot differ from the declaration this code is compiled against.
  decltype(&cmsCreateRGBProfile) create_rgb = nullptr;
  decltype(&cmsBuildParametricToneCurve) parametric_curve = nullptr;
  decltype(&cmsBuildTabulatedToneCurveFloat) tabulated_curve = nullptr;
  decltype(&cmsFreeToneCurve) free_curve = nullptr;
  decltype(&cmsWriteTag) write_tag = nullptr;
  decltype(&cmsSetHeaderRenderingIntent) set_intent = nullptr;
  decltype(&cmsSaveProfileToMem) save = nullptr;
  decltype(&cmsCloseProfile) close = nullptr;
};

// The chain of lookups is judged once, at keep(). The table may be used only when this returns
// success.
Result<void> load_lcms(LcmsTable& t) {
  platform::LibraryLoader loader("liblcms2.so.2");
  loader.resolve("cmsCreateRGBProfile", t.create_rgb)
      .resolve("cmsBuildParametricToneCurve", t.parametric_curve)
      .resolve("cmsBuildTabulatedToneCurveFloat", t.tabulated_curve)
      .resolve("cmsFreeToneCurve", t.free_curve)
      .resolve("cmsWriteTag", t.write_tag)
      .resolve("cmsSetHeaderRenderingIntent", t.set_intent)
      .resolve("cmsSaveProfileToMem", t.save)
      .resolve("cmsCloseProfile", t.close);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

struct AvifTable {
  decltype(&avifDecoderCreate) create = nullptr;
  decltype(&avifDecoderDestroy) destroy = nullptr;
  decltype(&avifDecoderSetIOMemory) set_io_memory = nullptr;
  decltype(&avifDecoderParse) parse = nullptr;
  decltype(&avifDecoderNextImage) next_image = nullptr;
  decltype(&avifRGBImageSetDefaults) rgb_defaults = nullptr;
  decltype(&avifImageYUVToRGB) yuv_to_rgb = nullptr;
  decltype(&avifCropRectConvertCleanApertureBox) clean_aperture = nullptr;
};

Result<void> load_avif(AvifTable& t) {
  // The soname fixes the binary interface. The decoding code reads and writes fields of
  // avifDecoder, avifImage and avifRGBImage directly, so the headers it is built with must
  // describe this same library; change the two together.
  platform::LibraryLoader loader("libavif.so.15");
  loader.resolve("avifDecoderCreate", t.create)
      .resolve("avifDecoderDestroy", t.destroy)
      .resolve("avifDecoderSetIOMemory", t.set_io_memory)
      .resolve("avifDecoderParse", t.parse)
      .resolve("avifDecoderNextImage", t.next_image)
      .resolve("avifRGBImageSetDefaults", t.rgb_defaults)
      .resolve("avifImageYUVToRGB", t.yuv_to_rgb)
      .resolve("avifCropRectConvertCleanApertureBox", t.clean_aperture);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

struct JxlTable {
  decltype(&JxlDecoderCreate) create = nullptr;
  decltype(&JxlDecoderDestroy) destroy = nullptr;
  decltype(&JxlDecoderSubscribeEvents) subscribe = nullptr;
  decltype(&JxlDecoderSetInput) set_input = nullptr;
  decltype(&JxlDecoderProcessInput) process = nullptr;
  decltype(&JxlDecoderGetBasicInfo) basic_info = nullptr;
  decltype(&JxlDecoderGetColorAsEncodedProfile) encoded_profile = nullptr;
  decltype(&JxlDecoderGetICCProfileSize) icc_size = nullptr;
  decltype(&JxlDecoderGetColorAsICCProfile) icc_profile = nullptr;
  decltype(&JxlDecoderGetFrameHeader) frame_header = nullptr;
  decltype(&JxlDecoderImageOutBufferSize) out_buffer_size = nullptr;
  decltype(&JxlDecoderSetImageOutBuffer) set_out_buffer = nullptr;
};

Result<void> load_jxl(JxlTable& t) {
  // The profile functions of this libjxl interface take a pixel format argument, which jxl_profile
  // passes as null. Another soname may bring other signatures, so it must change together with the
  // headers.
  platform::LibraryLoader loader("libjxl.so.0.7");
  loader.resolve("JxlDecoderCreate", t.create)
      .resolve("JxlDecoderDestroy", t.destroy)
      .resolve("JxlDecoderSubscribeEvents", t.subscribe)
      .resolve("JxlDecoderSetInput", t.set_input)
      .resolve("JxlDecoderProcessInput", t.process)
      .resolve("JxlDecoderGetBasicInfo", t.basic_info)
      .resolve("JxlDecoderGetColorAsEncodedProfile", t.encoded_profile)
      .resolve("JxlDecoderGetICCProfileSize", t.icc_size)
      .resolve("JxlDecoderGetColorAsICCProfile", t.icc_profile)
      .resolve("JxlDecoderGetFrameHeader", t.frame_header)
      .resolve("JxlDecoderImageOutBufferSize", t.out_buffer_size)
      .resolve("JxlDecoderSetImageOutBuffer", t.set_out_buffer);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

}  // namespace

// Tests run from the shortest need to the longest: a bare JPEG XL codestream is known by 2 bytes,
// while the JPEG XL container and AVIF need 12. For AVIF only the "ftyp" box type is looked at,
// not the brand behind it, so whether the content really is AVIF is settled later by libavif's
// parse.
Result<ModernFormat> recognise_modern_format(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kModernSourceLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kSourceEmptyOrTooLarge));
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\x0A")) return ModernFormat::JpegXl;
  if (bytes.size() < 12) return fail_text(ErrorKind::Corrupt, std::string(kInvalidModernSignature));
  // The length 12 is given because the signature begins with NUL bytes. Without it the view would
  // be empty, and every input would seem to start with it.
  if (bytes.starts_with(std::string_view("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12))) return ModernFormat::JpegXl;
  if (bytes.substr(4, 4) == "ftyp") return ModernFormat::Avif;
  return fail_text(ErrorKind::Corrupt, std::string(kInvalidModernSignature));
}

// The product is formed in 64 bits: 65,536 by 65,536 would come out as 0 in 32 bits, and the pixel
// limit would then hold only thanks to the side limit. A zero side is refused too, which lets
// later code compute width - 1 and divide by a side.
Result<void> check_decode_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || height < 1 || width > kDecodeSideLimit || height > kDecodeSideLimit ||
      std::uint64_t{width} * height > kDecodePixelLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kDecodeLimit));
  return {};
}

// Zero is libavif's success code. Every other code becomes Corrupt, whatever its cause, with the
// number kept in the text.
Result<void> check_avif_result(std::uint32_t code) {
  if (code == 0) return {};
  return fail_text(ErrorKind::Corrupt, fmt::format("AVIF decoding failed (code {})", code));
}

// Walks the ICC tag table: a 128-byte header, a 4-byte count, then 12 bytes per tag holding
// signature, offset and size. The result is none unless a 'cicp' tag describes full-range RGB.
std::optional<Cicp> cicp_of_icc_profile(std::string_view icc) {
  if (icc.size() < 132) return std::nullopt;
  const std::uint64_t count = be32_at(icc, 128);
  // A table of 10 tags needs 132 + 120 = 252 bytes. The count is held in 64 bits so that a huge
  // one cannot wrap the product and pass; after this test each entry read in the loop lies within
  // the profile.
  if (count == 0 || 132 + count * 12 > icc.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = 132 + static_cast<std::size_t>(i) * 12;
    if (icc.substr(entry, 4) != "cicp") continue;
    const std::uint64_t offset = be32_at(icc, entry + 4);
    const std::uint64_t size = be32_at(icc, entry + 8);
    // The sum is 64-bit, so offset and size cannot wrap past the check. A 'cicp' entry that points
    // outside the profile ends the search, whereas one whose data carries another type is merely
    // passed over.
    if (offset + size > icc.size() || size < 4) return std::nullopt;
    const std::string_view data = icc.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    if (!data.starts_with("cicp")) continue;
    if (size < 12) return std::nullopt;
    // Behind the 4 type bytes and 4 reserved ones come primaries, transfer, matrix and range. Only
    // matrix 0 (RGB) with range 1 (full) describes the pixels handled here; another pair is
    // skipped.
    if (data[10] == 0 && data[11] == 1)
      return Cicp{static_cast<std::uint8_t>(data[8]), static_cast<std::uint8_t>(data[9])};
  }
  return std::nullopt;
}

// Takes RGBA samples in linear light, where 1.0 stands for intensity_target cd/m², and gives
// 16-bit PQ codes of the same count and order. The span must begin at a pixel's first sample,
// since alpha is found by index modulo 4.
std::vector<std::uint16_t> encode_linear_to_pq(std::span<const float> samples, float intensity_target) {
  std::vector<std::uint16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    float x;
    // Alpha is coverage and not light, so it is only limited to 0..1 and scaled, without the PQ
    // curve.
    if (i % 4 == 3) {
      x = std::min(std::max(v, 0.0f), 1.0f);
    } else {
      // PQ is defined relative to 10,000 cd/m²: a sample of 1.0 with a target of 1000 gives y =
      // 0.1 and a code of about 0.752. Negative light is cut to 0 first, because a fractional
      // power of a negative number is not a number.
      float y = std::max(v * intensity_target, 0.0f) / 10000.0f;
      y = std::min(y, 1.0f);
      const float e = std::pow(y, 0.1593017578125f);
      // The ends come out right without special cases. For y = 1 both sums are 19.6875, so x is 1
      // and the code 65535; for y = 0 x is about 7e-7, which rounds to 0.
      x = std::pow((0.8359375f + 18.8515625f * e) / (1.0f + 18.6875f * e), 78.84375f);
    }
    const float coded = std::round(x * 65535.0f);  // halves away from zero
    out[i] = static_cast<std::uint16_t>(std::clamp(coded, 0.0f, 65535.0f));
  }
  return out;
}

// ---- ICC profiles for code points ----

namespace {

struct Chromaticities {
  cmsCIExyYTRIPLE primaries;
};

// The x and y of red, green and blue for BT.2020 (9), P3 (12) and, by default, BT.709. The default
// also serves code 2, "unspecified"; icc_profile_for_cicp turns other codes away before it asks.
cmsCIExyYTRIPLE primaries_of(std::uint16_t code) {
  switch (code) {
    case 9: return {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
    case 12: return {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    default: return {{0.640, 0.330, 1}, {0.300, 0.600, 1}, {0.150, 0.060, 1}};
  }
}

// The code point written into the profile's own 'cicp' tag: the canonical
// one of the curve and primaries the profile carries.
std::uint8_t canonical_primaries(std::uint16_t code) { return code == 2 ? 1 : static_cast<std::uint8_t>(code); }
// Codes 6, 14 and 15 use the same curve as 1, and 2, "unspecified", is read as sRGB. Of the codes
// icc_profile_for_cicp accepts, only 1, 8, 13, 16 and 18 are left after this, and its choice of
// curve depends on that.
std::uint8_t canonical_transfer(std::uint16_t code) {
  switch (code) {
    case 6: case 14: case 15: return 1;
    case 2: return 13;
    default: return static_cast<std::uint8_t>(code);
  }
}

// The inverse of the curve in encode_linear_to_pq, with the same constants written as fractions:
// 2610/16384 is 0.1593017578125. The result 1 stands for 10,000 cd/m². Near e = 0 the difference p
// - c1 is negative, and the max keeps it from giving a value that is not a number.
float pq_to_linear(float e) {
  const float m1 = 2610.0f / 16384.0f, m2 = 2523.0f / 32.0f, c1 = 3424.0f / 4096.0f, c2 = 2413.0f / 128.0f,
              c3 = 2392.0f / 128.0f;
  const float p = std::pow(e, 1.0f / m2);
  return std::pow(std::max(p - c1, 0.0f) / (c2 - c3 * p), 1.0f / m1);
}

// Gives relative scene light from 0 to 1, with no display gamma applied. The two branches meet at
// e = 0.5, where both give 1/12, and e = 1 gives 1.
float hlg_to_linear(float e) {
  const float a = 0.17883277f, b = 0.28466892f, c = 0.55991073f;
  return e <= 0.5f ? e * e / 3.0f : (std::exp((e - c) / a) + b) / 12.0f;
}

}  // namespace

// Builds an RGB profile with a D65 white point from the primaries and curve that the code points
// name. Codes it has no curve or primaries for are refused before lcms is loaded, so the branches
// below need no error case of their own.
Result<std::string> icc_profile_for_cicp(std::uint16_t primaries, std::uint16_t transfer) {
  if (primaries != 1 && primaries != 2 && primaries != 9 && primaries != 12)
    return fail_text(ErrorKind::Unsupported, "Unsupported AVIF color primaries");
  switch (transfer) {
    case 1: case 2: case 6: case 8: case 13: case 14: case 15: case 16: case 18: break;
    default: return fail_text(ErrorKind::Unsupported, "Unsupported AVIF transfer function");
  }
  const LcmsTable& lcms = *TX_TRY(platform::load_once(&load_lcms));
  cmsToneCurve* curve = nullptr;
  const std::uint8_t canonical = canonical_transfer(transfer);
  if (canonical == 1) {
    // The lcms curve of type 4 takes gamma, a, b, c and d: (a·x + b) to the gamma from d upwards,
    // c·x below it. At d = 0.081 both pieces give about 0.018, so the curve has no visible step.
    const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
    curve = lcms.parametric_curve(nullptr, 4, p);
  } else if (canonical == 13) {
    // The sRGB curve in the same five-number form; the straight piece ends at 0.04045 / 12.92,
    // about 0.0031.
    const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    curve = lcms.parametric_curve(nullptr, 4, p);
  } else if (canonical == 8) {
    const double p[1] = {1.0};
    curve = lcms.parametric_curve(nullptr, 1, p);
  } else {
    // Only PQ (16) and HLG (18) reach this branch. They are sampled at 4096 points, and dividing
    // by 4095 makes the first point exactly 0 and the last exactly 1.
    std::vector<float> table(4096);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const float e = static_cast<float>(i) / static_cast<float>(table.size() - 1);
      table[i] = canonical == 16 ? pq_to_linear(e) : hlg_to_linear(e);
    }
    curve = lcms.tabulated_curve(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
  }
  if (curve == nullptr) return fail_text(ErrorKind::Other, "The colour profile could not be made");
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE chromaticities = primaries_of(primaries);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = lcms.create_rgb(&white, &chromaticities, curves);
  // One curve serves all three channels, and the profile holds its own copy, so it is freed once.
  // Freeing it before the null check releases it on the failure path as well.
  lcms.free_curve(curve);
  if (profile == nullptr) return fail_text(ErrorKind::Other, "The colour profile could not be made");
  // From here on every return, early or not, closes the profile.
  std::unique_ptr<void, decltype(lcms.close)> owner(profile, lcms.close);
  lcms.set_intent(profile, INTENT_RELATIVE_COLORIMETRIC);
  cmsVideoSignalType signal{canonical_primaries(primaries), canonical, 0, 1};
  if (!lcms.write_tag(profile, cmsSigcicpTag, &signal))
    return fail_text(ErrorKind::Other, "The colour profile could not be made");
  // The first call to save, without a buffer, only asks for the size; the second one writes. The
  // string is then cut to the size the second call reports.
  cmsUInt32Number size = 0;
  if (!lcms.save(profile, nullptr, &size) || size == 0)
    return fail_text(ErrorKind::Other, "The colour profile could not be written");
  std::string bytes(size, '\0');
  if (!lcms.save(profile, bytes.data(), &size)) return fail_text(ErrorKind::Other, "The colour profile could not be written");
  bytes.resize(size);
  // This lcms writes the 'cicp' tag's type and size but zeros for its four
  // code points: they are put in place here.
  const std::uint32_t count = bytes.size() >= 132 ? be32_at(bytes, 128) : 0;
  // Finds the 'cicp' entry in the saved bytes by the same table layout that cicp_of_icc_profile
  // reads. The bound is tested for each entry, so a count larger than the table ends the loop
  // rather than running past the bytes.
  for (std::uint32_t i = 0; i < count && 132 + (i + 1) * 12 <= bytes.size(); ++i) {
    const std::size_t entry = 132 + std::size_t{i} * 12;
    if (std::string_view(bytes).substr(entry, 4) != "cicp") continue;
    const std::size_t offset = be32_at(bytes, entry + 4);
    if (offset + 12 > bytes.size()) break;
    bytes[offset + 8] = static_cast<char>(signal.ColourPrimaries);
    bytes[offset + 9] = static_cast<char>(signal.TransferCharacteristics);
    // Matrix 0 and range 1 are the pair cicp_of_icc_profile insists on, so a profile made here is
    // read back with the canonical code points: primaries 2 with transfer 2 come back as 1 and 13.
    bytes[offset + 10] = 0;
    bytes[offset + 11] = 1;
  }
  return bytes;
}

// ---- geometry ----

void mirror_left_right(DecodedFrame& frame) {
  // Swaps whole pixels from both ends towards the middle, in place; with an odd width the middle
  // column stays. The width must be at least 1, which the dimension check ensures for decoded
  // frames.
  const std::size_t pixel = 4 * frame.bytes_per_sample, row = pixel * frame.width;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::uint8_t* line = frame.pixels.data() + y * row;
    for (std::uint32_t a = 0, b = frame.width - 1; a < b; ++a, --b)
      std::swap_ranges(line + a * pixel, line + (a + 1) * pixel, line + b * pixel);
  }
}

void mirror_top_bottom(DecodedFrame& frame) {
  const std::size_t row = 4 * frame.bytes_per_sample * frame.width;
  // With no rows, height - 1 would wrap to 4,294,967,295 and the loop would run outside the
  // pixels.
  if (frame.height == 0) return;
  for (std::uint32_t a = 0, b = frame.height - 1; a < b; ++a, --b)
    std::swap_ranges(frame.pixels.begin() + a * row, frame.pixels.begin() + (a + 1) * row, frame.pixels.begin() + b * row);
}

// Half a turn is done in place as two mirrorings. Quarter turns need a second buffer, since the
// row length changes, and they exchange width and height.
void turn_clockwise(DecodedFrame& frame, unsigned quarter_turns) {
  quarter_turns %= 4;
  if (quarter_turns == 0) return;
  if (quarter_turns == 2) {
    mirror_left_right(frame);
    mirror_top_bottom(frame);
    return;
  }
  const std::size_t pixel = 4 * frame.bytes_per_sample;
  const std::uint32_t w = frame.width, h = frame.height;
  std::vector<std::uint8_t> turned(frame.pixels.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Clockwise: (x, y) goes to (h-1-y, x); counter-clockwise: (y, w-1-x).
      const std::size_t nx = quarter_turns == 1 ? h - 1 - y : y;
      // The turned picture is h pixels wide, hence ny * h below. In a 3 by 2 frame the pixel (0,
      // 0) goes to (1, 0) for one clockwise turn and to (0, 2) for three.
      const std::size_t ny = quarter_turns == 1 ? x : w - 1 - x;
      std::memcpy(turned.data() + (ny * h + nx) * pixel, frame.pixels.data() + (std::size_t{y} * w + x) * pixel, pixel);
    }
  }
  frame.pixels = std::move(turned);
  frame.width = h;
  frame.height = w;
}

// Copies the rectangle row by row into a new packed buffer. It does not check the rectangle, which
// must lie within the frame; the caller does that first. The frame's width must keep its old value
// until the copying ends, because the source rows are found with it.
void crop_frame(DecodedFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  const std::size_t pixel = 4 * frame.bytes_per_sample;
  std::vector<std::uint8_t> cropped(std::size_t{width} * height * pixel);
  for (std::uint32_t row = 0; row < height; ++row)
    std::memcpy(cropped.data() + std::size_t{row} * width * pixel,
                frame.pixels.data() + ((std::size_t{y} + row) * frame.width + x) * pixel, std::size_t{width} * pixel);
  frame.pixels = std::move(cropped);
  frame.width = width;
  frame.height = height;
}

// ---- AVIF ----

namespace {

// Decodes one frame or all of them. Each frame is converted to RGBA first and then cropped, turned
// and mirrored as the file asks, so the stored width and height are those to be shown.
Result<DecodedModernImage> decode_avif(std::string_view bytes, bool first_frame_only) {
  const AvifTable& avif = *TX_TRY(platform::load_once(&load_avif));
  avifDecoder* decoder = avif.create();
  if (decoder == nullptr) return fail_text(ErrorKind::Other, "Unable to allocate AVIF decoder");
  std::unique_ptr<avifDecoder, decltype(avif.destroy)> owner(decoder, avif.destroy);
  decoder->maxThreads = 2;
  decoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  // libavif's own limits have to be set before parse, so that the library refuses an oversized
  // picture by itself. The checks on each frame below then apply this module's limits.
  decoder->imageSizeLimit = 67'108'864;
  decoder->imageDimensionLimit = 32'768;
  decoder->imageCountLimit = 500;
  // libavif reads from this memory without copying it, so the bytes must stay alive until the
  // decoder is destroyed.
  TX_TRY(check_avif_result(avif.set_io_memory(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  TX_TRY(check_avif_result(avif.parse(decoder)));
  if (decoder->image == nullptr || decoder->imageCount <= 0)
    return fail_text(ErrorKind::Corrupt, "AVIF contains no image");

  DecodedModernImage result;
  bool have_profile = false;
  const int count = first_frame_only ? 1 : decoder->imageCount;
  for (int index = 0; index < count; ++index) {
    TX_TRY(check_avif_result(avif.next_image(decoder)));
    const avifImage* image = decoder->image;
    if (image->icc.size > kColorProfileLimit) return fail_text(ErrorKind::TooLarge, std::string(kProfileTooLarge));
    TX_TRY(check_decode_dimensions(image->width, image->height));
    // Two bytes a sample for depths above 8, and also for 8-bit sources in PQ (16) or HLG (18).
    const bool sixteen = image->depth > 8 || image->transferCharacteristics == 16 || image->transferCharacteristics == 18;
    const std::uint32_t sample = sixteen ? 2 : 1;
    // Must come before the pixels are allocated, so that a frame over budget costs no memory.
    // Uncropped 16-bit frames of 4000 by 3000 take 96,000,000 bytes each: two fit into 256 MiB,
    // the third is refused.
    TX_TRY(check_frame_budget(result.frames, std::uint64_t{image->width} * image->height * 4 * sample));

    DecodedFrame frame;
    frame.width = image->width;
    frame.height = image->height;
    frame.bytes_per_sample = sample;
    frame.pixels.assign(std::size_t{frame.width} * frame.height * 4 * sample, 0);
    avifRGBImage rgb;
    std::memset(&rgb, 0, sizeof rgb);
    // The defaults set the picture's size along with the fields changed below, so the changes must
    // follow this call. The row length has no padding, as the geometry functions expect, and alpha
    // is left unmultiplied.
    avif.rgb_defaults(&rgb, image);
    rgb.depth = sixteen ? 16 : 8;
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.alphaPremultiplied = AVIF_FALSE;
    rgb.pixels = frame.pixels.data();
    rgb.rowBytes = frame.width * 4 * sample;
    TX_TRY(check_avif_result(avif.yuv_to_rgb(image, &rgb)));

    // The order is crop, turn, mirror. The crop rectangle is given in the coordinates of the
    // untouched picture, so cropping after a turn would cut out the wrong area.
    if (image->transformFlags & AVIF_TRANSFORM_CLAP) {
      avifCropRect rect{};
      avifDiagnostics diagnostics{};
      if (!avif.clean_aperture(&rect, &image->clap, image->width, image->height, image->yuvFormat, &diagnostics))
        return fail_text(ErrorKind::Corrupt, "Invalid AVIF clean aperture");
      // The sums are 64-bit so that a large offset cannot wrap and pass. This test is what makes
      // crop_frame's unchecked copying stay inside the pixels.
      const std::uint64_t right = std::uint64_t{rect.x} + rect.width, bottom = std::uint64_t{rect.y} + rect.height;
      if (rect.width == 0 || rect.height == 0 || right > frame.width || bottom > frame.height)
        return fail_text(ErrorKind::Corrupt, "AVIF crop exceeds image dimensions");
      crop_frame(frame, rect.x, rect.y, rect.width, rect.height);
    }
    if (image->transformFlags & AVIF_TRANSFORM_IROT) {
      // The angle counts counter-clockwise quarter turns.
      static constexpr unsigned kClockwise[4] = {0, 3, 2, 1};
      // One counter-clockwise quarter turn equals three clockwise ones. The mask keeps the index
      // within the table of four.
      turn_clockwise(frame, kClockwise[image->irot.angle & 3]);
    }
    if (image->transformFlags & AVIF_TRANSFORM_IMIR) {
      if (image->imir.mode == 0) mirror_top_bottom(frame); else mirror_left_right(frame);
    }
    // The first frame decides the profile for the whole image; profiles of later frames are
    // checked for size but not stored.
    if (!have_profile) {
      if (image->icc.size > 0) {
        result.icc_profile.assign(reinterpret_cast<const char*>(image->icc.data), image->icc.size);
      } else {
        result.icc_profile = TX_TRY(icc_profile_for_cicp(image->colorPrimaries, image->transferCharacteristics));
      }
      have_profile = true;
    }
    // With an embedded profile the code points come from its 'cicp' tag, if it has one. Otherwise
    // the file's raw codes are kept: an image marked 2 and 2 reports those, although the profile
    // built for it says 1 and 13. This runs for each frame, so the last one decoded decides.
    if (image->icc.size > 0) {
      result.cicp = cicp_of_icc_profile(result.icc_profile);
    } else {
      result.cicp = Cicp{static_cast<std::uint8_t>(image->colorPrimaries & 0xFF),
                         static_cast<std::uint8_t>(image->transferCharacteristics & 0xFF)};
    }
    // libavif gives seconds, so 0.04 becomes 40 ms.
    frame.duration_ms = decoder->imageTiming.duration * 1000.0;
    result.frames.push_back(std::move(frame));
  }
  // This libavif reads neither the repetition count nor light levels:
  // sequences play endlessly.
  result.loop_count = 0;
  return result;
}

// ---- JPEG XL ----

// Bounds what the decoder itself may allocate (it has no pixel limit of
// its own); each block carries its size in front.
constexpr std::size_t kJxlMemoryCap = 3ULL << 30;
struct JxlMemoryBudget {
  // Bytes handed out and not yet given back, without the 16-byte headers.
  std::atomic<std::size_t> used{0};
};

// Reserves the bytes first and takes them back on refusal, so that concurrent calls cannot both
// pass on the same free room. A null result tells libjxl that the allocation failed.
void* jxl_alloc(void* opaque, std::size_t size) {
  auto* budget = static_cast<JxlMemoryBudget*>(opaque);
  if (budget->used.fetch_add(size) + size > kJxlMemoryCap) {
    budget->used.fetch_sub(size);
    return nullptr;
  }
  // Sixteen bytes go in front although the size needs fewer, so that the address handed out keeps
  // the 16-byte alignment that malloc gives on 64-bit Linux.
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + 16));
  if (block == nullptr) {
    budget->used.fetch_sub(size);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + 16;
}

// Steps back over the header to find the block's start and its size, so it may only be given
// addresses that came from jxl_alloc.
void jxl_free(void* opaque, void* address) {
  if (address == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(address) - 16;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<JxlMemoryBudget*>(opaque)->used.fetch_sub(size);
  std::free(block);
}

// Gives code points only where they match exactly: the white point must be D65, and custom
// primaries or a plain gamma curve give none.
std::optional<Cicp> cicp_of_jxl_encoding(const JxlColorEncoding& e) {
  if (e.white_point != JXL_WHITE_POINT_D65) return std::nullopt;
  std::uint8_t primaries;
  // Grey has no primaries of its own, so it is reported with those of BT.709; the decoder is asked
  // for four channels in any case.
  if (e.color_space == JXL_COLOR_SPACE_GRAY) {
    primaries = 1;
  } else if (e.color_space == JXL_COLOR_SPACE_RGB) {
    switch (e.primaries) {
      case JXL_PRIMARIES_SRGB: primaries = 1; break;
      case JXL_PRIMARIES_2100: primaries = 9; break;
      case JXL_PRIMARIES_P3: primaries = 12; break;
      default: return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::uint8_t transfer;
  switch (e.transfer_function) {
    case JXL_TRANSFER_FUNCTION_709: transfer = 1; break;
    case JXL_TRANSFER_FUNCTION_LINEAR: transfer = 8; break;
    case JXL_TRANSFER_FUNCTION_SRGB: transfer = 13; break;
    case JXL_TRANSFER_FUNCTION_PQ: transfer = 16; break;
    case JXL_TRANSFER_FUNCTION_HLG: transfer = 18; break;
    default: return std::nullopt;
  }
  return Cicp{primaries, transfer};
}

// LinearHdr describes what is asked of the decoder, 32-bit floats. Its frames are stored as 16-bit
// PQ, so they leave with the same layout as Rgba16.
enum class JxlOutputMode { Rgba8, Rgba16, LinearHdr };

Error jxl_failed() { return Error::with_text(ErrorKind::Corrupt, "JPEG XL decoding failed"); }
Error jxl_truncated() { return Error::with_text(ErrorKind::Corrupt, std::string(kJxlTruncated)); }

// The profile of `target` as code points: its simple encoding, else the
// 'cicp' tag of its ICC bytes.
struct JxlProfile {
  std::optional<Cicp> cicp;
  std::string icc;
};
JxlProfile jxl_profile(const JxlTable& jxl, JxlDecoder* decoder, JxlColorProfileTarget target) {
  JxlProfile profile;
  JxlColorEncoding encoding{};
  const bool simple = jxl.encoded_profile(decoder, nullptr, target, &encoding) == JXL_DEC_SUCCESS;
  std::size_t size = 0;
  // A profile one byte over the limit is still fetched, so that the size check in decode_jxl sees
  // it and fails. Beyond that size the ICC bytes stay empty.
  if (jxl.icc_size(decoder, nullptr, target, &size) == JXL_DEC_SUCCESS && size > 0 && size <= kColorProfileLimit + 1) {
    profile.icc.assign(size, '\0');
    if (jxl.icc_profile(decoder, nullptr, target, reinterpret_cast<std::uint8_t*>(profile.icc.data()), size) !=
        JXL_DEC_SUCCESS)
      profile.icc.clear();
  }
  // The ICC bytes are searched only when there is no simple encoding. A simple encoding that has
  // no matching code points gives none.
  profile.cicp = simple ? cicp_of_jxl_encoding(encoding) : cicp_of_icc_profile(profile.icc);
  return profile;
}

// Drives libjxl through its events in a fixed order: basic info, colour encoding, then for each
// frame its header, the request for a buffer and the full image. Each step depends on data that
// the decoder offers only at that event.
Result<DecodedModernImage> decode_jxl(std::string_view bytes, bool first_frame_only) {
  const JxlTable& jxl = *TX_TRY(platform::load_once(&load_jxl));
  // Declared before the decoder's owner so that it is destroyed after it: destroying the decoder
  // still calls jxl_free, which writes to this budget.
  JxlMemoryBudget budget;
  const JxlMemoryManager manager{&budget, &jxl_alloc, &jxl_free};
  JxlDecoder* decoder = jxl.create(&manager);
  if (decoder == nullptr) return fail(jxl_failed());
  std::unique_ptr<JxlDecoder, decltype(jxl.destroy)> owner(decoder, jxl.destroy);
  if (jxl.subscribe(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      jxl.set_input(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) != JXL_DEC_SUCCESS)
    return fail(jxl_failed());
  // The input is never closed: a request for more of it means the file ends early.
  auto run_to = [&](JxlDecoderStatus wanted) -> Result<JxlDecoderStatus> {
    for (;;) {
      const JxlDecoderStatus status = jxl.process(decoder);
      if (status == JXL_DEC_ERROR) return fail(jxl_failed());
      if (status == JXL_DEC_NEED_MORE_INPUT) return fail(jxl_truncated());
      // Returns on the wanted event but also on other ones, so that an event out of order is not
      // skipped silently. Callers must therefore compare the status with what they asked for.
      if (status == wanted || status == JXL_DEC_SUCCESS || status == JXL_DEC_NEED_IMAGE_OUT_BUFFER ||
          status == JXL_DEC_FRAME || status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_BASIC_INFO ||
          status == JXL_DEC_COLOR_ENCODING)
        return status;
    }
  };

  if (TX_TRY(run_to(JXL_DEC_BASIC_INFO)) != JXL_DEC_BASIC_INFO) return fail(jxl_failed());
  JxlBasicInfo info{};
  if (jxl.basic_info(decoder, &info) != JXL_DEC_SUCCESS) return fail(jxl_failed());
  TX_TRY(check_decode_dimensions(info.xsize, info.ysize));
  if (TX_TRY(run_to(JXL_DEC_COLOR_ENCODING)) != JXL_DEC_COLOR_ENCODING) return fail(jxl_failed());

  // ORIGINAL is the profile the file declares and serves to choose the output mode. DATA, asked
  // for further down, is the profile of the pixels the decoder will put out, and that one goes
  // with the result.
  const JxlProfile embedded = jxl_profile(jxl, decoder, JXL_COLOR_PROFILE_TARGET_ORIGINAL);
  // 255 is libjxl's usual target for ordinary images; a brighter target or floating-point samples
  // mark a possible HDR image.
  const bool hdr_candidate = info.intensity_target > 255.0f || info.exponent_bits_per_sample > 0;
  const bool linear = embedded.cicp && embedded.cicp->transfer == 8;
  JxlOutputMode mode = JxlOutputMode::Rgba8;
  // The first match wins. Linear float samples become LinearHdr, 10-bit sRGB becomes Rgba16, 8-bit
  // PQ or HLG also becomes Rgba16, and 8-bit sRGB stays Rgba8.
  if (hdr_candidate && linear) mode = JxlOutputMode::LinearHdr;
  else if (info.bits_per_sample > 8) mode = JxlOutputMode::Rgba16;
  else if (embedded.cicp && (embedded.cicp->transfer == 16 || embedded.cicp->transfer == 18)) mode = JxlOutputMode::Rgba16;
  const JxlPixelFormat format{4,
                              mode == JxlOutputMode::Rgba8    ? JXL_TYPE_UINT8
                              : mode == JxlOutputMode::Rgba16 ? JXL_TYPE_UINT16
                                                              : JXL_TYPE_FLOAT,
                              JXL_NATIVE_ENDIAN, 0};
  const std::size_t sample_bytes = mode == JxlOutputMode::Rgba8 ? 1 : mode == JxlOutputMode::Rgba16 ? 2 : 4;

  DecodedModernImage result;
  const JxlProfile out = jxl_profile(jxl, decoder, JXL_COLOR_PROFILE_TARGET_DATA);
  if (mode == JxlOutputMode::LinearHdr) {
    if (!out.cicp) return fail_text(ErrorKind::Unsupported, "Unsupported linear HDR color profile");
    // The frames are encoded to PQ below, so the profile must say 16 and not the linear transfer
    // of the decoder's output; only the primaries are carried over. Without known primaries no
    // such profile can be built, hence the failure above.
    result.icc_profile = TX_TRY(icc_profile_for_cicp(out.cicp->primaries, 16));
    result.cicp = Cicp{out.cicp->primaries, 16};
  } else {
    result.icc_profile = out.icc;
    result.cicp = out.cicp;
  }
  if (result.icc_profile.size() > kColorProfileLimit) return fail_text(ErrorKind::TooLarge, std::string(kProfileTooLarge));
  result.loop_count = info.have_animation ? info.animation.num_loops : 0;

  // Milliseconds per tick: 10 ticks a second make 100 ms, so a frame lasting 3 ticks is shown for
  // 300 ms. Stills, and a zero rate that would divide by zero, get 0.
  const double ticks_ms = info.have_animation && info.animation.tps_numerator != 0
                              ? 1000.0 * info.animation.tps_denominator / info.animation.tps_numerator
                              : 0.0;
  for (;;) {
    const JxlDecoderStatus status = TX_TRY(run_to(JXL_DEC_FRAME));
    // Success here means that the stream has ended, which is the loop's normal way out when all
    // frames are wanted.
    if (status == JXL_DEC_SUCCESS) break;
    if (status != JXL_DEC_FRAME) return fail(jxl_failed());
    JxlFrameHeader header{};
    if (jxl.frame_header(decoder, &header) != JXL_DEC_SUCCESS) return fail(jxl_failed());
    const std::uint32_t width = header.layer_info.xsize, height = header.layer_info.ysize;
    TX_TRY(check_decode_dimensions(width, height));
    const std::uint64_t samples = std::uint64_t{width} * height * 4;
    TX_TRY(check_frame_budget(result.frames, samples * sample_bytes));
    // The decoder has to ask for the buffer before it is given one, and the full image comes only
    // after that.
    if (TX_TRY(run_to(JXL_DEC_NEED_IMAGE_OUT_BUFFER)) != JXL_DEC_NEED_IMAGE_OUT_BUFFER) return fail(jxl_failed());
    std::size_t needed = 0;
    if (jxl.out_buffer_size(decoder, &format, &needed) != JXL_DEC_SUCCESS) return fail(jxl_failed());
    // Takes the larger of the decoder's figure and the packed size, so the buffer is big enough
    // for the library and for the copying below. Any surplus is cut off when the frame is stored.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(needed, samples * sample_bytes), 0);
    if (jxl.set_out_buffer(decoder, &format, buffer.data(), buffer.size()) != JXL_DEC_SUCCESS) return fail(jxl_failed());
    if (TX_TRY(run_to(JXL_DEC_FULL_IMAGE)) != JXL_DEC_FULL_IMAGE) return fail(jxl_failed());

    DecodedFrame frame;
    frame.width = width;
    frame.height = height;
    if (mode == JxlOutputMode::LinearHdr) {
      const std::span<const float> floats(reinterpret_cast<const float*>(buffer.data()), buffer.size() / 4);
      const std::vector<std::uint16_t> coded = encode_linear_to_pq(floats, info.intensity_target);
      if (coded.size() < samples) return fail_text(ErrorKind::Corrupt, "Invalid linear HDR pixel buffer");
      frame.bytes_per_sample = 2;
      frame.pixels.resize(samples * 2);
      std::memcpy(frame.pixels.data(), coded.data(), samples * 2);
    } else {
      if (buffer.size() < samples * sample_bytes) return fail_text(ErrorKind::Corrupt, "Invalid JPEG XL pixel buffer");
      buffer.resize(samples * sample_bytes);
      frame.bytes_per_sample = static_cast<std::uint32_t>(sample_bytes);
      frame.pixels = std::move(buffer);
    }
    frame.duration_ms = header.duration * ticks_ms;
    result.frames.push_back(std::move(frame));
    if (first_frame_only) break;
  }
  if (result.frames.empty()) return fail_text(ErrorKind::Corrupt, "JPEG XL contains no visible image");
  return result;
}

}  // namespace

// Walks the container's boxes, each opening with a 4-byte size and a 4-byte type, up to the first
// "Exif" box. A bare codestream has no boxes and gives none.
std::optional<std::string> read_jxl_container_exif(std::string_view bytes) {
  if (!bytes.starts_with(std::string_view("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12))) return std::nullopt;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = be32_at(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    std::size_t header = 8;
    // Size 1 means that the real size follows as 64 bits, making the header 16 bytes long; size 0
    // means that the box runs to the end of the file.
    if (size == 1) {
      if (at + 16 > bytes.size()) return std::nullopt;
      size = (std::uint64_t{be32_at(bytes, at + 8)} << 32) | be32_at(bytes, at + 12);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // A size below the header's would let the walk stand still or step into the same box again.
    // Comparing with the bytes left, instead of adding to the position, keeps a huge 64-bit size
    // from wrapping.
    if (size < header || size > bytes.size() - at) return std::nullopt;
    if (type == "Exif") {
      // The payload opens with the offset of the TIFF data after those 4
      // bytes; data that starts past the box, or runs over 4 MiB, is none.
      const std::string_view payload = bytes.substr(at + header, static_cast<std::size_t>(size) - header);
      if (payload.size() < 4) return std::nullopt;
      // An offset of 0 puts the data straight after the 4 bytes. The sum is 64-bit, so the largest
      // offset cannot wrap to a small start.
      const std::uint64_t start = 4 + std::uint64_t{be32_at(payload, 0)};
      if (start > payload.size() || payload.size() - start > kExifBlockLimit) return std::nullopt;
      return std::string(payload.substr(static_cast<std::size_t>(start)));
    }
    at += static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

// Reads the headers without decoding pixels. The reported size allows for an AVIF crop and turn,
// so it agrees with the frames decode_avif gives.
Result<ModernProbe> probe_modern_bytes(std::string_view bytes, bool want_exif) {
  if (bytes.empty() || bytes.size() > kModernSourceLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kSourceEmptyOrTooLarge));
  const bool jpeg_xl = (bytes.size() >= 2 && bytes.starts_with("\xFF\x0A")) ||
                       (bytes.size() >= 12 && bytes.starts_with(std::string_view("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12)));
  ModernProbe probe;
  // Whatever lacks a JPEG XL signature goes to libavif, whose parse then refuses what it cannot
  // read.
  if (!jpeg_xl) {
    const AvifTable& avif = *TX_TRY(platform::load_once(&load_avif));
    avifDecoder* decoder = avif.create();
    if (decoder == nullptr) return fail_text(ErrorKind::Other, "Unable to allocate AVIF decoder");
    std::unique_ptr<avifDecoder, decltype(avif.destroy)> owner(decoder, avif.destroy);
    decoder->maxThreads = 1;
    decoder->imageSizeLimit = 67'108'864;
    decoder->imageDimensionLimit = 32'768;
    decoder->imageCountLimit = 500;
    TX_TRY(check_avif_result(avif.set_io_memory(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    TX_TRY(check_avif_result(avif.parse(decoder)));
    const avifImage* image = decoder->image;
    if (image == nullptr) return fail_text(ErrorKind::Corrupt, "AVIF contains no image");
    TX_TRY(check_decode_dimensions(image->width, image->height));
    probe.width = image->width;
    probe.height = image->height;
    if (image->transformFlags & AVIF_TRANSFORM_CLAP) {
      avifCropRect rect{};
      avifDiagnostics diagnostics{};
      if (!avif.clean_aperture(&rect, &image->clap, image->width, image->height, image->yuvFormat, &diagnostics))
        return fail_text(ErrorKind::Corrupt, "Invalid AVIF clean aperture");
      TX_TRY(check_decode_dimensions(rect.width, rect.height));
      probe.width = rect.width;
      probe.height = rect.height;
    }
    // Exif that is over the limit is left out without failing the probe.
    if (want_exif && image->exif.size > 0 && image->exif.size <= kExifBlockLimit)
      probe.exif = std::string(reinterpret_cast<const char*>(image->exif.data), image->exif.size);
    // Only odd quarter turns exchange the sides: 4000 by 3000 with angle 1 is reported as 3000 by
    // 4000. Mirroring does not change the size, so it is not looked at.
    if ((image->transformFlags & AVIF_TRANSFORM_IROT) && (image->irot.angle & 1)) std::swap(probe.width, probe.height);
    return probe;
  }
  const JxlTable& jxl = *TX_TRY(platform::load_once(&load_jxl));
  JxlMemoryBudget budget;
  const JxlMemoryManager manager{&budget, &jxl_alloc, &jxl_free};
  JxlDecoder* decoder = jxl.create(&manager);
  if (decoder == nullptr) return fail(jxl_failed());
  std::unique_ptr<JxlDecoder, decltype(jxl.destroy)> owner(decoder, jxl.destroy);
  if (jxl.subscribe(decoder, JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
      jxl.set_input(decoder, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) != JXL_DEC_SUCCESS)
    return fail(jxl_failed());
  // Basic info is the only event subscribed to, so one call is enough: it yields that event, or
  // the input is cut short or damaged.
  const JxlDecoderStatus status = jxl.process(decoder);
  if (status == JXL_DEC_NEED_MORE_INPUT) return fail(jxl_truncated());
  if (status != JXL_DEC_BASIC_INFO) return fail(jxl_failed());
  JxlBasicInfo info{};
  if (jxl.basic_info(decoder, &info) != JXL_DEC_SUCCESS) return fail(jxl_failed());
  TX_TRY(check_decode_dimensions(info.xsize, info.ysize));
  probe.width = info.xsize;
  probe.height = info.ysize;
  if (want_exif) probe.exif = read_jxl_container_exif(bytes);
  return probe;
}

// For each target pixel, the source pixels it covers and their shares, which add up to 1. With
// source 5 and target 2 each covers 2.5: the first starts at 0 with weights 0.4, 0.4, 0.2, the
// second at 2 with 0.2, 0.4, 0.4. The target must not be 0.
std::vector<AreaSpan> area_spans(std::uint32_t source, std::uint32_t target) {
  std::vector<AreaSpan> spans(target);
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t i = 0; i < target; ++i) {
    // The upper end is held to the source's length, so that rounding in the product cannot reach
    // beyond the last pixel.
    const double from = i * scale, to = std::min<double>((i + 1) * scale, source);
    AreaSpan& span = spans[i];
    span.first = static_cast<std::uint32_t>(from);
    for (std::uint32_t s = span.first; s < source && s < to; ++s) {
      const double covered = std::min<double>(s + 1, to) - std::max<double>(s, from);
      span.weights.push_back(static_cast<float>(covered / (to - from)));
    }
  }
  return spans;
}

// Scales by the smaller of the two ratios, so the frame keeps its shape and fits the box: 4000 by
// 3000 into 256 by 256 gives 256 by 192. The ratio is not capped at 1, so a smaller frame is
// enlarged. Each side is at least 1, which keeps very narrow frames from vanishing.
DecodedFrame fit_frame_into(const DecodedFrame& frame, std::uint32_t box_width, std::uint32_t box_height) {
  const double scale = std::min(static_cast<double>(box_width) / frame.width, static_cast<double>(box_height) / frame.height);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * scale)));
  };
  DecodedFrame out;
  out.width = side(frame.width);
  out.height = side(frame.height);
  out.bytes_per_sample = frame.bytes_per_sample;
  out.duration_ms = frame.duration_ms;
  const bool wide = frame.bytes_per_sample == 2;
  // The index counts samples, not bytes. Two-byte samples are copied out with memcpy because the
  // pixels are stored as plain bytes.
  auto read = [&](std::size_t index) -> float {
    if (!wide) return frame.pixels[index];
    std::uint16_t v;
    std::memcpy(&v, &frame.pixels[index * 2], 2);
    return v;
  };
  const std::vector<AreaSpan> xs = area_spans(frame.width, out.width), ys = area_spans(frame.height, out.height);
  // Rows first into floats, then columns.
  std::vector<float> rows(std::size_t{out.width} * frame.height * 4);
  // Narrowing the rows first leaves out.width by frame.height pixels for the second pass, so each
  // sample is weighted along one axis at a time. The floats stay unrounded in between, and
  // rounding happens only once, at the end.
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < xs[x].weights.size(); ++k)
          sum += xs[x].weights[k] * read((std::size_t{y} * frame.width + xs[x].first + k) * 4 + c);
        rows[(std::size_t{y} * out.width + x) * 4 + c] = sum;
      }
  out.pixels.resize(std::size_t{out.width} * out.height * 4 * out.bytes_per_sample);
  const float top = wide ? 65535.0f : 255.0f;
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < ys[y].weights.size(); ++k)
          sum += ys[y].weights[k] * rows[((ys[y].first + k) * out.width + x) * 4 + c];
        // Float weights may add up to slightly more than 1, so the rounded sum is held within the
        // sample's range before the cast.
        const float value = std::clamp(std::round(sum), 0.0f, top);
        const std::size_t at = (std::size_t{y} * out.width + x) * 4 + c;
        if (wide) {
          const auto v = static_cast<std::uint16_t>(value);
          std::memcpy(&out.pixels[at * 2], &v, 2);
        } else {
          out.pixels[at] = static_cast<std::uint8_t>(value);
        }
      }
  return out;
}

// Recognising the format also enforces the limits on the source's size, which neither decoder
// tests again.
Result<DecodedModernImage> decode_modern_image(std::string_view bytes, bool first_frame_only) {
  const ModernFormat format = TX_TRY(recognise_modern_format(bytes));
  return format == ModernFormat::JpegXl ? decode_jxl(bytes, first_frame_only) : decode_avif(bytes, first_frame_only);
}

}  // namespace tx::media
