// JPEG, PNG, GIF, TIFF and WebP go through libvips, opened on first use: it
// brings dozens of libraries that most runs never need. Only those five
// loaders are allowed; the untrusted ones and the catch-all converters stay
// blocked. Loaders read sequentially, so pixels go straight into the
// caller's buffer strip by strip instead of into a whole-picture copy (or a
// temporary file) of the library's own. JPEG reduced on decode goes through
// libjpeg's DCT scaling, fed from the file in small pieces: a thumbnail of
// a 10 MB photo then holds little more than the thumbnail.
#include "platform/picture_decoder.h"

#include <jerror.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "platform/bmp_picture.h"
#include "platform/jpeg_library.h"
#include "platform/library_loader.h"

namespace tx::platform {
namespace {

// Pointers to the library functions used here, typed from the headers by decltype so that a call
// through the table is checked like a direct one. load_vips fills it, and the rest of the code
// reaches the library through it.
struct VipsTable {
  decltype(&vips_init) init = nullptr;
  decltype(&vips_source_new_from_descriptor) source_from_descriptor = nullptr;
  decltype(&vips_source_new_from_memory) source_from_memory = nullptr;
  // One loader per format: the format is known from the first bytes, so
  // no loader is asked to sniff the content.
  decltype(&vips_jpegload_source) jpeg_load = nullptr;
  decltype(&vips_pngload_source) png_load = nullptr;
  decltype(&vips_gifload_source) gif_load = nullptr;
  decltype(&vips_tiffload_source) tiff_load = nullptr;
  decltype(&vips_webpload_source) webp_load = nullptr;
  decltype(&vips_image_get_width) width = nullptr;
  decltype(&vips_image_get_height) height = nullptr;
  decltype(&vips_image_get_bands) bands = nullptr;
  decltype(&vips_image_get_format) band_format = nullptr;
  decltype(&vips_region_new) region_new = nullptr;
  decltype(&vips_region_prepare) region_prepare = nullptr;
  decltype(&vips_cast_uchar) cast_uchar = nullptr;
  decltype(&vips_thumbnail_image) thumbnail = nullptr;
  decltype(&vips_image_new_from_memory) image_from_memory = nullptr;
  decltype(&vips_pngsave_buffer) png_save = nullptr;
  decltype(&vips_error_buffer) error_buffer = nullptr;
  decltype(&vips_error_clear) error_clear = nullptr;
  decltype(&vips_block_untrusted_set) block_untrusted = nullptr;
  decltype(&vips_operation_block_set) block_operation = nullptr;
  decltype(&vips_cache_set_max) cache_set_max = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_free) free = nullptr;
};

Result<void> load_vips(VipsTable& table) {
  LibraryLoader loader("libvips.so.42");
  loader.resolve("vips_init", table.init)
      .resolve("vips_source_new_from_descriptor", table.source_from_descriptor)
      .resolve("vips_source_new_from_memory", table.source_from_memory)
      .resolve("vips_jpegload_source", table.jpeg_load)
      .resolve("vips_pngload_source", table.png_load)
      .resolve("vips_gifload_source", table.gif_load)
      .resolve("vips_tiffload_source", table.tiff_load)
      .resolve("vips_webpload_source", table.webp_load)
      .resolve("vips_image_get_width", table.width)
      .resolve("vips_image_get_height", table.height)
      .resolve("vips_image_get_bands", table.bands)
      .resolve("vips_image_get_format", table.band_format)
      .resolve("vips_region_new", table.region_new)
      .resolve("vips_region_prepare", table.region_prepare)
      .resolve("vips_cast_uchar", table.cast_uchar)
      .resolve("vips_thumbnail_image", table.thumbnail)
      .resolve("vips_image_new_from_memory", table.image_from_memory)
      .resolve("vips_pngsave_buffer", table.png_save)
      .resolve("vips_error_buffer", table.error_buffer)
      .resolve("vips_error_clear", table.error_clear)
      .resolve("vips_block_untrusted_set", table.block_untrusted)
      .resolve("vips_operation_block_set", table.block_operation)
      .resolve("vips_cache_set_max", table.cache_set_max)
      .resolve("g_object_unref", table.unref)
      .resolve("g_free", table.free);
  // The symbols must be resolved before the first call through the table, so init comes after this
  // check.
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  if (table.init("tarvex") != 0) return fail_text(ErrorKind::Unsupported, "The image library did not start");
  table.block_untrusted(TRUE);
  // Order matters: blocking the base class blocks the loaders derived from it, and the loop then
  // reopens the five by name. The other way round, the five would end up blocked as well.
  table.block_operation("VipsForeignLoad", TRUE);
  for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                              "VipsForeignLoadTiff", "VipsForeignLoadWebp"}) {
    table.block_operation(allowed, FALSE);
  }
  // Every picture is read once; a cache would only keep files open.
  table.cache_set_max(0);
  return {};
}

Result<const VipsTable*> vips_table() { return load_once(&load_vips); }

// Makes an error from the library's message buffer. The text is copied before the buffer is
// cleared, and clearing it keeps this message from turning up in front of a later failure's text.
Error vips_failure(const VipsTable& vips) {
  std::string text = vips.error_buffer();
  vips.error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "The image could not be read";
  return Error::with_text(ErrorKind::Corrupt, std::move(text));
}

// Owns one reference of a library object.
class VipsObject {
 public:
  // Takes over the caller's reference. A null object is accepted and released as nothing, which
  // read_pixels uses when no cast was needed.
  VipsObject(const VipsTable& vips, void* object) : vips_(&vips), object_(object) {}
  ~VipsObject() {
    if (object_ != nullptr) vips_->unref(object_);
  }
  VipsObject(const VipsObject&) = delete;
  VipsObject& operator=(const VipsObject&) = delete;

 private:
  const VipsTable* vips_;
  void* object_;
};

// Any format but 16-bit unsigned reports 1 byte, which agrees with read_pixels: it casts those
// formats to 8 bits before copying.
std::uint32_t sample_size_of(VipsBandFormat format) { return format == VIPS_FORMAT_USHORT ? 2 : 1; }

// Rows asked for at a time. A picture of 130 rows is read in strips of 64, 64 and 2.
constexpr int kStripRows = 64;

// The pixels of `image` copied strip by strip into a buffer of exactly the
// picture's size; samples other than 8 and 16 bits become 8 bits.
Result<DecodedPicture> read_pixels(const VipsTable& vips, VipsImage* image) {
  const VipsBandFormat band_format = vips.band_format(image);
  VipsImage* cast = nullptr;
  // From here on `image` may be the cast one, so the size and sample width below describe what is
  // really copied. The caller keeps its own reference to the original.
  if (band_format != VIPS_FORMAT_UCHAR && band_format != VIPS_FORMAT_USHORT) {
    if (vips.cast_uchar(image, &cast, nullptr) != 0) return fail(vips_failure(vips));
    image = cast;
  }
  const VipsObject cast_owner(vips, cast);
  DecodedPicture picture{static_cast<std::uint32_t>(vips.width(image)), static_cast<std::uint32_t>(vips.height(image)),
                         static_cast<std::uint32_t>(vips.bands(image)), sample_size_of(vips.band_format(image)), {}};
  // Computed in size_t, since width times bands times sample size could overflow 32 bits.
  const std::size_t row_bytes = std::size_t{picture.width} * picture.bands * picture.bytes_per_sample;
  picture.pixels.resize(row_bytes * picture.height);
  VipsRegion* region = vips.region_new(image);
  if (region == nullptr) return fail(vips_failure(vips));
  // Declared after cast_owner and therefore released before it: the region goes before the image
  // it reads from.
  const VipsObject region_owner(vips, region);
  const int height = static_cast<int>(picture.height);
  // Goes strictly from top to bottom, because the loaders are opened for sequential access and
  // deliver rows in that order.
  for (int top = 0; top < height; top += kStripRows) {
    const VipsRect strip{0, top, static_cast<int>(picture.width), std::min(kStripRows, height - top)};
    if (vips.region_prepare(region, &strip) != 0) return fail(vips_failure(vips));
    for (int y = strip.top; y < strip.top + strip.height; ++y) {
      // The region may hold more rows than were asked for, so the row is counted from valid.top,
      // not strip.top. Its line stride bpl can be larger than row_bytes, which is why rows are
      // copied one by one.
      const VipsPel* row = region->data + static_cast<std::ptrdiff_t>(y - region->valid.top) * region->bpl;
      std::memcpy(picture.pixels.data() + row_bytes * static_cast<std::size_t>(y), row, row_bytes);
    }
  }
  return picture;
}

// --- JPEG reduced on decode ---------------------------------------------------

struct JpegTrap {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

// libjpeg requires that this callback does not return. The jump lands at the setjmp in
// decode_reduced_jpeg, which formats the message and cleans up.
extern "C" void picture_jpeg_error_exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegTrap*>(info->err)->jump, 1);
}
// Warnings that mean the entropy-coded data is damaged end the decode: the
// library would go on and fill the rest with grey.
extern "C" void picture_jpeg_message(j_common_ptr info, int level) {
  // Warnings have level -1; 0 and above are trace messages. Warnings not listed below are ignored
  // and the decode goes on.
  if (level >= 0) return;
  switch (info->err->msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
      std::longjmp(reinterpret_cast<JpegTrap*>(info->err)->jump, 1);
    default: return;
  }
}
extern "C" void picture_jpeg_no_output(j_common_ptr) {}

// A source that reads the file through its descriptor as the decoder asks.
struct JpegFileSource {
  jpeg_source_mgr manager{};
  int fd = -1;
  std::uint64_t offset = 0;
  int read_error = 0;
  JOCTET buffer[64 * 1024];
};

extern "C" void picture_jpeg_source_init(j_decompress_ptr) {}
extern "C" void picture_jpeg_source_term(j_decompress_ptr) {}
extern "C" boolean picture_jpeg_source_fill(j_decompress_ptr info) {
  auto* source = reinterpret_cast<JpegFileSource*>(info->src);
  ssize_t count = 0;
  do {
    // pread takes the position from `offset` and leaves the descriptor's own file position alone,
    // so other readers of the same descriptor are not disturbed.
    count = ::pread(source->fd, source->buffer, sizeof source->buffer, static_cast<off_t>(source->offset));
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    // Saved before the warning, which may jump out of this function: decode_jpeg uses it to tell a
    // failed read from a file that simply ends early.
    if (count < 0) source->read_error = errno;
    // As the library's own sources do: the warning ends the decode (see
    // picture_jpeg_message), the marker keeps the library consistent if not.
    WARNMS(info, JWRN_JPEG_EOF);
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    count = 2;
  } else {
    source->offset += static_cast<std::uint64_t>(count);
  }
  source->manager.next_input_byte = source->buffer;
  source->manager.bytes_in_buffer = static_cast<std::size_t>(count);
  return TRUE;
}
extern "C" void picture_jpeg_source_skip(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<JpegFileSource*>(info->src);
  if (count <= 0) return;
  const auto wanted = static_cast<std::size_t>(count);
  if (wanted <= source->manager.bytes_in_buffer) {
    source->manager.next_input_byte += wanted;
    source->manager.bytes_in_buffer -= wanted;
    return;
  }
  // With 100 bytes buffered and 300 to skip, the position moves on by 200. The emptied buffer
  // makes the library call the fill function, which reads from there. A skip past the end shows up
  // as end of file at that read.
  source->offset += wanted - source->manager.bytes_in_buffer;
  source->manager.bytes_in_buffer = 0;
}

// Where a reduced decode stopped. Header, Scale and Decode double as the stage that was running
// when libjpeg failed, and decode_jpeg picks the error kind from it; Limits, Holds and Admission
// are refusals made here.
enum class JpegStep : int { Done = 0, Header, Scale, Limits, Holds, Admission, Decode };

Error allocation_over_limit(const DecodeLimits& limits) {
  return Error::with_text(ErrorKind::TooLarge, fmt::format("Image exceeds the {} MiB decoding limit",
                                                           limits.max_allocation / (1024 * 1024)));
}

// Everything a longjmp could skip is owned by the caller: this frame holds
// nothing with a destructor.
struct JpegJob {
  // Borrowed, like the pointers below, from decode_jpeg's frame for the length of one call.
  const JpegLibrary* library;
  std::string_view bytes;        // when there is no file source
  JpegFileSource* file_source;   // or null
  std::uint32_t min_width;
  // Not read when reach_side is set: min_width is then compared with both sides.
  std::uint32_t min_height;
  // Else filling the box: one side reaching min_width is enough, at a
  // scale of 1/8, 2/8, 4/8 or 8/8, the colour as the file holds it, and the
  // bound on what the reduced decode holds.
  bool reach_side;
  const DecodeLimits* limits;
  DecodedPicture* out;
  PictureHeader* full;                 // the full-size picture's header
  // Receives the admission's answer, so that its error can be returned after the step Admission.
  Result<void>* admitted;
  std::vector<std::uint8_t>* scratch;  // one row of CMYK samples
  char* message;                      // JMSG_LENGTH_MAX bytes
};

// Runs one libjpeg decode from header to last row and reports by step instead of by Result. The
// phases must keep their order: the header gives the size, the size the scale, the scale the
// memory figure, and pixels are allocated only after the limits and the admission agreed.
JpegStep decode_reduced_jpeg(const JpegJob& job) {
  const JpegLibrary& jpeg = *job.library;
  jpeg_decompress_struct info{};
  JpegTrap trap;
  info.err = jpeg.std_error(&trap.manager);
  trap.manager.error_exit = picture_jpeg_error_exit;
  trap.manager.emit_message = picture_jpeg_message;
  trap.manager.output_message = picture_jpeg_no_output;
  // Both are changed after setjmp and read after a longjmp; without volatile their values would be
  // indeterminate at that point.
  volatile JpegStep step = JpegStep::Header;
  volatile bool created = false;
  // Every fatal libjpeg error from here on comes back to this branch. The message is formatted
  // first, while the error manager still holds its code and parameters, and the struct is
  // destroyed if it had been created.
  if (setjmp(trap.jump) != 0) {
    trap.manager.format_message(reinterpret_cast<j_common_ptr>(&info), job.message);
    if (created) jpeg.destroy_decompress(&info);
    return step;
  }
  jpeg.create_decompress(&info, JPEG_LIB_VERSION, sizeof(info));
  created = true;
  // The limit is 64 bits wide but the field is a long, so it is clamped to LONG_MAX before the
  // cast.
  info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(job.limits->max_allocation, LONG_MAX));
  if (job.file_source != nullptr) {
    // The library's restart-marker recovery is only reachable through one
    // of its own sources: a memory source lends it, then ours takes over.
    static constexpr unsigned char kStart[] = {0xFF, 0xD8};
    jpeg.mem_src(&info, kStart, sizeof kStart);
    jpeg_source_mgr& source = job.file_source->manager;
    source.resync_to_restart = info.src->resync_to_restart;
    source.init_source = picture_jpeg_source_init;
    source.fill_input_buffer = picture_jpeg_source_fill;
    source.skip_input_data = picture_jpeg_source_skip;
    source.term_source = picture_jpeg_source_term;
    // An empty buffer makes the library call the fill function for its first byte, so nothing of
    // kStart is decoded.
    source.next_input_byte = nullptr;
    source.bytes_in_buffer = 0;
    info.src = &source;
  } else {
    jpeg.mem_src(&info, reinterpret_cast<const unsigned char*>(job.bytes.data()),
                 static_cast<unsigned long>(job.bytes.size()));
  }
  jpeg.read_header(&info, TRUE);
  // The bound is the full-size picture's: what a decode without scaling
  // would hold (when reaching a side, what the reduced decode holds).
  *job.full = PictureHeader{info.image_width, info.image_height, 3, 1};
  // Reaching a bound exactly is still allowed. decode_jpeg rebuilds the error by running
  // check_decode_limits on `full`, which works because that function makes the same comparisons.
  if (job.full->width > job.limits->max_width || job.full->height > job.limits->max_height ||
      (!job.reach_side && job.full->allocation() > job.limits->max_allocation)) {
    jpeg.destroy_decompress(&info);
    return JpegStep::Limits;
  }
  step = JpegStep::Scale;
  info.scale_denom = 8;
  if (job.reach_side) {
    // For 4000 x 3000 and a side of 512, 1/8 gives 500 x 375, where neither side is enough, and
    // 2/8 gives 1000 x 750, where the loop stops. If no scale reaches the side, 8/8 remains set.
    for (const unsigned m : {1u, 2u, 4u, 8u}) {
      info.scale_num = m;
      jpeg.calc_output_dimensions(&info);
      if (info.output_width >= job.min_width || info.output_height >= job.min_width) break;
    }
  } else {
    // The smallest DCT scale M/8 that is not below the target.
    for (unsigned m = 1; m <= 8; ++m) {
      // Both sides must be large enough here: for 4000 x 3000 and a target of 900 x 900, 2/8 gives
      // 1000 x 750 and fails on the height, 3/8 gives 1500 x 1125. A target larger than the
      // picture ends at 8/8, so nothing is enlarged.
      info.scale_num = m;
      jpeg.calc_output_dimensions(&info);
      if (info.output_width >= job.min_width && info.output_height >= job.min_height) break;
    }
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool grey = job.reach_side && info.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk_as_is = job.reach_side && cmyk;
  // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so the loop below does
  // that step. Grey stays one band only when reaching a side; otherwise it is expanded to RGB.
  info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  const std::uint32_t bands = grey ? 1 : cmyk_as_is ? 4 : 3;
  const PictureHeader reduced{info.output_width, info.output_height, bands, 1};
  // Row buffers of the full width; a progressive file keeps every
  // coefficient of the picture until its last scan.
  std::uint64_t library = std::uint64_t{info.image_width} * 64 * static_cast<std::uint64_t>(info.num_components);
  // A block holds 64 coefficients of 2 bytes. A component of 4000 x 3000 samples has 500 x 375
  // blocks, which adds 24,000,000 bytes however small the output is.
  if (info.progressive_mode) {
    for (int c = 0; c < info.num_components; ++c)
      library += std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks *
                 DCTSIZE2 * sizeof(JCOEF);
  }
  // The output pixels, one row of four samples as for the CMYK scratch row, the library's share
  // and, for a file, the read buffer.
  const std::uint64_t working = reduced.allocation() + std::uint64_t{info.output_width} * 4 + library +
                                (job.file_source != nullptr ? sizeof(JpegFileSource) : 0);
  if (job.reach_side && working > job.limits->max_allocation) {
    jpeg.destroy_decompress(&info);
    return JpegStep::Holds;
  }
  // Asked before start_decompress and before the pixel buffer is allocated, so a refusal costs no
  // more than reading the header.
  if (job.limits->admission != nullptr) {
    *job.admitted = job.limits->admission->admit(working, reduced);
    if (!*job.admitted) {
      jpeg.destroy_decompress(&info);
      return JpegStep::Admission;
    }
  }
  step = JpegStep::Decode;
  jpeg.start_decompress(&info);
  DecodedPicture& out = *job.out;
  out.width = info.output_width;
  out.height = info.output_height;
  out.bands = bands;
  out.bytes_per_sample = 1;
  out.pixels.resize(std::size_t{info.output_width} * info.output_height * bands);
  // True when the rows arrive as CMYK but the caller is to get RGB. They then go through the
  // scratch row; other rows are written straight into the picture.
  const bool convert = cmyk && !cmyk_as_is;
  std::vector<std::uint8_t>& row_buffer = *job.scratch;
  if (convert) row_buffer.resize(std::size_t{info.output_width} * 4);
  while (info.output_scanline < info.output_height) {
    const std::size_t y = info.output_scanline;
    // Taken from output_scanline before the read, since read_scanlines advances it.
    JSAMPROW row = convert ? row_buffer.data() : out.pixels.data() + y * info.output_width * bands;
    if (jpeg.read_scanlines(&info, &row, 1) != 1) break;
    if (convert) {
      // Inverted CMYK, as photo software writes it.
      for (std::size_t x = 0; x < info.output_width; ++x) {
        // The samples are inverted, so 255 means no ink and multiplying by K darkens: a sample of
        // 200 with K 128 gives 200 * 128 / 255 = 100.
        const unsigned k = row_buffer[x * 4 + 3];
        for (int c = 0; c < 3; ++c)
          out.pixels[(y * info.output_width + x) * 3 + c] = static_cast<std::uint8_t>(row_buffer[x * 4 + c] * k / 255);
      }
    }
  }
  const bool complete = info.output_scanline == info.output_height;
  // Reads on to the end marker, so a file cut off after its last row still raises the end-of-file
  // warning and fails in the Decode step.
  jpeg.finish_decompress(&info);
  jpeg.destroy_decompress(&info);
  if (!complete) {
    std::strcpy(job.message, "Premature end of JPEG file");
    return JpegStep::Decode;
  }
  return JpegStep::Done;
}

// Without an admission object nothing is asked and the decode may go ahead.
Result<void> admit(const DecodeLimits& limits, std::uint64_t decoding_bytes, const PictureHeader& result) {
  if (limits.admission == nullptr) return {};
  return limits.admission->admit(decoding_bytes, result);
}

}  // namespace

// The sides are checked before the memory, so a picture over both bounds is reported by its pixel
// size.
Result<void> check_decode_limits(const PictureHeader& header, const DecodeLimits& limits) {
  if (header.width > limits.max_width || header.height > limits.max_height)
    return fail_text(ErrorKind::TooLarge, fmt::format("Image exceeds the {} x {} pixel decoding limit",
                                                      limits.max_width, limits.max_height));
  if (header.allocation() > limits.max_allocation) return fail(allocation_over_limit(limits));
  return {};
}

// Holds the input, either an open file or borrowed bytes, and opens a reader for it when a call
// first needs one. BMP goes to BmpPicture, reduced JPEG to libjpeg, and the rest to a libvips
// image that header() opens and the decode then reads. The BMP reader's callback keeps `this`, so
// a Source must not move; PictureDecoder moves the pointer to it instead.
class PictureDecoder::Source {
 public:
  Source(std::optional<PictureFormat> format, FileHandle file, std::string_view bytes)
      : format_(format), file_(std::move(file)), bytes_(bytes) {}
  ~Source() {
    // vips_ is set before image_ in open_vips, so it is valid whenever there is an image to
    // release.
    if (image_ != nullptr) vips_->unref(image_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  std::optional<PictureFormat> format() const { return format_; }

  // Opens the libvips image as a side effect; decode and decode_resized rely on that when they use
  // vips_ and image_ afterwards.
  Result<PictureHeader> header() {
    TX_TRY(known());
    if (*format_ == PictureFormat::Bmp) return bmp().header();
    TX_TRY(open_vips());
    return PictureHeader{static_cast<std::uint32_t>(vips_->width(image_)),
                         static_cast<std::uint32_t>(vips_->height(image_)),
                         static_cast<std::uint32_t>(vips_->bands(image_)),
                         sample_size_of(vips_->band_format(image_))};
  }

  Result<DecodedPicture> decode(const DecodeLimits& limits) {
    TX_TRY(known());
    const PictureHeader full = TX_TRY(header());
    // The limits come first, then the admission, and the pixels are allocated last, so an
    // oversized picture is refused on its header alone.
    TX_TRY(check_decode_limits(full, limits));
    // A BMP's rows are read whole before the picture is made from them.
    const std::uint64_t working = *format_ == PictureFormat::Bmp ? 2 * full.allocation() : full.allocation();
    TX_TRY(admit(limits, working, full));
    if (*format_ == PictureFormat::Bmp) return bmp().decode(limits);
    return read_pixels(*vips_, image_);
  }

  Result<DecodedPicture> decode_resized(const DecodeLimits& limits, std::uint32_t width, std::uint32_t height) {
    TX_TRY(known());
    if (*format_ == PictureFormat::Bmp) return fail_text(ErrorKind::Unsupported, "BMP pictures are not resized here");
    const PictureHeader full = TX_TRY(header());
    TX_TRY(check_decode_limits(full, limits));
    // The full size is held against the limits, but the admission is asked for the small result,
    // because the source is read as a stream and not kept whole.
    const PictureHeader result{width, height, full.bands, full.bytes_per_sample};
    TX_TRY(admit(limits, result.allocation(), result));
    VipsImage* resized = nullptr;
    // Forcing the size gives exactly width x height, even if that changes the proportions; keeping
    // them is up to the caller.
    if (vips_->thumbnail(image_, &resized, static_cast<int>(width), "height", static_cast<int>(height), "size",
                         VIPS_SIZE_FORCE, nullptr) != 0)
      return fail(vips_failure(*vips_));
    const VipsObject owner(*vips_, resized);
    return read_pixels(*vips_, resized);
  }

  Result<DecodedPicture> decode_reduced(const DecodeLimits& limits, std::uint32_t min_width, std::uint32_t min_height) {
    TX_TRY(known());
    // Formats other than JPEG are decoded at full size, so the result can be far larger than the
    // minimum asked for.
    if (*format_ != PictureFormat::Jpeg) return decode(limits);
    PictureHeader full;
    return decode_jpeg(limits, min_width, min_height, false, full);
  }

  // Does not ask for a known format first: content that is not JPEG is turned down by libjpeg
  // itself while it reads the header, and comes back as Invalid.
  Result<DecodedPicture> decode_jpeg_reaching(const DecodeLimits& limits, std::uint32_t side, PictureHeader& full) {
    return decode_jpeg(limits, side, side, true, full);
  }

 private:
  Result<DecodedPicture> decode_jpeg(const DecodeLimits& limits, std::uint32_t min_width, std::uint32_t min_height,
                                     bool reach_side, PictureHeader& full) {
    // The objects a longjmp could skip live in this frame, which the jump does not unwind. That is
    // why the buffers, the source and the message are created here and lent to the decode.
    const JpegLibrary* jpeg = TX_TRY(jpeg_library());
    std::unique_ptr<JpegFileSource> file_source;
    if (file_.valid()) {
      // On the heap, as the read buffer alone takes 64 KiB.
      file_source = std::make_unique<JpegFileSource>();
      file_source->fd = file_.get();
    }
    DecodedPicture out;
    Result<void> admitted;
    std::vector<std::uint8_t> scratch;
    char message[JMSG_LENGTH_MAX] = {};
    const JpegStep step = decode_reduced_jpeg({jpeg, bytes_, file_source.get(), min_width, min_height, reach_side,
                                               &limits, &out, &full, &admitted, &scratch, message});
    // Checked before the step: a failed read reaches libjpeg as an early end of file, and the step
    // would blame the picture for what was an I/O error.
    if (file_source && file_source->read_error != 0) return fail_errno(file_source->read_error);
    switch (step) {
      case JpegStep::Done: return out;
      case JpegStep::Limits: return fail(check_decode_limits(full, limits).error());
      case JpegStep::Holds: return fail(allocation_over_limit(limits));
      case JpegStep::Admission: return fail(admitted.error());
      // libjpeg's own failures are told apart by stage: no readable header is Invalid, a failure
      // while scaling is Other, and damage met during the decode is Corrupt.
      case JpegStep::Header: return fail_text(ErrorKind::Invalid, message);
      case JpegStep::Scale: return fail_text(ErrorKind::Other, message);
      default: return fail_text(ErrorKind::Corrupt, message);
    }
  }

  // Must pass before *format_ is read, since an unrecognised file still yields a decoder with an
  // empty format.
  Result<void> known() const {
    if (!format_) return fail_text(ErrorKind::Unsupported, std::string(kPictureFormatUnknown));
    return {};
  }

  // Made on first use and kept, so a header() followed by decode() works on the same reader.
  BmpPicture& bmp() {
    if (!bmp_) {
      bmp_.emplace([this](std::uint64_t offset, std::size_t length) -> Result<std::string> {
        if (file_.valid()) return read_at(file_.get(), offset, length);
        // An offset past the end gives an empty text, as substr would throw there; a length
        // running over the end is cut to what is left.
        if (offset >= bytes_.size()) return std::string();
        return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
      });
    }
    return *bmp_;
  }

  // Opens the image once; later calls return at the first line. After a failure image_ is null
  // again, so the next call makes a fresh attempt.
  Result<void> open_vips() {
    if (image_ != nullptr) return {};
    vips_ = TX_TRY(vips_table());
    // A descriptor source takes a duplicate of the descriptor; ours closes
    // with us. A memory source borrows the bytes.
    VipsSource* source = file_.valid() ? vips_->source_from_descriptor(file_.get())
                                       : vips_->source_from_memory(bytes_.data(), bytes_.size());
    if (source == nullptr) return fail(vips_failure(*vips_));
    // Serious errors and truncation fail the read; warnings alone do not.
    constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_ERROR;
    constexpr VipsAccess kAccess = VIPS_ACCESS_SEQUENTIAL;
    // Every loader takes the same arguments; only which one differs.
    decltype(&vips_jpegload_source) load = nullptr;
    switch (*format_) {
      case PictureFormat::Jpeg: load = vips_->jpeg_load; break;
      case PictureFormat::Png: load = vips_->png_load; break;
      case PictureFormat::Gif: load = vips_->gif_load; break;
      case PictureFormat::Tiff: load = vips_->tiff_load; break;
      case PictureFormat::Webp: load = vips_->webp_load; break;
      case PictureFormat::Bmp: break;  // read by BmpPicture
    }
    // The options are name and value pairs closed by the null pointer; without it the library
    // would read past the arguments.
    const int failed = load == nullptr ? -1 : load(source, &image_, "access", kAccess, "fail_on", kFailOn, nullptr);
    // Released on success and on failure alike: an opened image holds its own reference to the
    // source for as long as it needs to read.
    vips_->unref(source);
    if (failed != 0 || image_ == nullptr) {
      image_ = nullptr;
      return fail(vips_failure(*vips_));
    }
    return {};
  }

  std::optional<PictureFormat> format_;
  FileHandle file_;
  std::string_view bytes_;
  const VipsTable* vips_ = nullptr;
  VipsImage* image_ = nullptr;
  std::optional<BmpPicture> bmp_;
};

// Looks at 12 bytes at most, so the 16 its callers pass are enough. Shorter input is fine and
// simply matches fewer formats.
std::optional<PictureFormat> picture_format_from_magic(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return PictureFormat::Png;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureFormat::Gif;
  // The explicit length of 4 is needed because the signatures contain a zero byte, at which a
  // plain literal would end.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)))
    return PictureFormat::Tiff;
  // A RIFF file may hold other things such as sound, so bytes 8 to 11 must name WEBP. The size
  // test comes first because substr throws when the text is shorter than 8.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return PictureFormat::Webp;
  if (b.starts_with("BM")) return PictureFormat::Bmp;
  return std::nullopt;
}

// Defined here, like the members below, because unique_ptr needs the complete Source to destroy
// it. A moved-from decoder has a null source and may only be assigned to or destroyed.
PictureDecoder::PictureDecoder(std::unique_ptr<Source> source) : source_(std::move(source)) {}
PictureDecoder::PictureDecoder(PictureDecoder&&) noexcept = default;
PictureDecoder& PictureDecoder::operator=(PictureDecoder&&) noexcept = default;
PictureDecoder::~PictureDecoder() = default;

// Fails only if the first bytes cannot be read. An unknown signature still gives a decoder, whose
// format() is empty and whose header() reports it as Unsupported.
Result<PictureDecoder> PictureDecoder::from_file(FileHandle file) {
  const std::string first = TX_TRY(read_at(file.get(), 0, 16));
  const auto format = picture_format_from_magic(first);
  return PictureDecoder(std::make_unique<Source>(format, std::move(file), std::string_view()));
}

// The bytes are not copied; they must stay in place until the decoder is gone.
Result<PictureDecoder> PictureDecoder::from_bytes(std::string_view bytes) {
  return PictureDecoder(std::make_unique<Source>(picture_format_from_magic(bytes.substr(0, 16)), FileHandle(), bytes));
}

std::optional<PictureFormat> PictureDecoder::format() const { return source_->format(); }
Result<PictureHeader> PictureDecoder::header() { return source_->header(); }
Result<DecodedPicture> PictureDecoder::decode(const DecodeLimits& limits) { return source_->decode(limits); }
Result<DecodedPicture> PictureDecoder::decode_resized(const DecodeLimits& limits, std::uint32_t width,
                                                      std::uint32_t height) {
  return source_->decode_resized(limits, width, height);
}
Result<DecodedPicture> PictureDecoder::decode_reduced(const DecodeLimits& limits, std::uint32_t min_width,
                                                      std::uint32_t min_height) {
  return source_->decode_reduced(limits, min_width, min_height);
}
Result<DecodedPicture> PictureDecoder::decode_jpeg_reaching(const DecodeLimits& limits, std::uint32_t side,
                                                            PictureHeader& full) {
  return source_->decode_jpeg_reaching(limits, side, full);
}

// Writes the picture as PNG, keeping 16-bit samples when it has them.
Result<std::string> encode_picture_png(const DecodedPicture& picture) {
  const VipsTable& vips = *TX_TRY(vips_table());
  const VipsBandFormat format = picture.bytes_per_sample == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
  // The library image uses the picture's pixels in place, so they must not change or go away
  // before the save below has finished.
  VipsImage* image = vips.image_from_memory(picture.pixels.data(), picture.pixels.size(), static_cast<int>(picture.width),
                                            static_cast<int>(picture.height), static_cast<int>(picture.bands), format);
  if (image == nullptr) return fail(vips_failure(vips));
  const VipsObject owner(vips, image);
  // The writer keeps 16-bit samples only for these interpretations.
  const bool colour = picture.bands >= 3;
  // One or two bands count as grey and three or more as colour, at either depth.
  if (format == VIPS_FORMAT_USHORT) image->Type = colour ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
  else image->Type = colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  void* png = nullptr;
  std::size_t size = 0;
  if (vips.png_save(image, &png, &size, nullptr) != 0 || png == nullptr) return fail(vips_failure(vips));
  // Copied out because the buffer belongs to GLib's allocator and has to be given back with
  // g_free.
  std::string bytes(static_cast<const char*>(png), size);
  vips.free(png);
  return bytes;
}

}  // namespace tx::platform
