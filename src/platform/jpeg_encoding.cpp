/*
 * Compresses RGB rows into a memory buffer that libjpeg allocates, then copies that into a string.
 * The library reports fatal errors through a callback, which jumps back into encode(); encode()
 * cleans up and answers false, and the message left in the trap becomes the caller's error.
 */
#include "platform/jpeg_encoding.h"

#include <csetjmp>
#include <cstdlib>

#include "platform/jpeg_library.h"

namespace tx::platform {
namespace {

// `manager` must stay the first member: the error callback gets only a pointer to it and casts
// that to the whole trap.
struct JpegEncodeTrap {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char text[JMSG_LENGTH_MAX] = {};
};

extern "C" void jpeg_encode_error_exit(j_common_ptr common) {
  auto* trap = reinterpret_cast<JpegEncodeTrap*>(common->err);
  trap->manager.format_message(common, trap->text);
  // libjpeg requires that error_exit does not return to it, hence the jump.
  std::longjmp(trap->jump, 1);
}
extern "C" void jpeg_encode_no_output(j_common_ptr) {}

// Pixels are plain bytes here: nothing with a destructor lives between the
// jump buffer and the library's calls.
bool encode(const JpegLibrary& jpeg, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
            unsigned char** out, unsigned long* size, JpegEncodeTrap& trap) {
  jpeg_compress_struct info{};
  info.err = jpeg.std_error(&trap.manager);
  trap.manager.error_exit = jpeg_encode_error_exit;
  trap.manager.output_message = jpeg_encode_no_output;
  // Changed after setjmp and read after the jump, so without volatile its value would be
  // indeterminate. It stays false when create_compress itself fails, and destroy is then skipped.
  volatile bool created = false;
  if (setjmp(trap.jump) != 0) {
    if (created) jpeg.destroy_compress(&info);
    return false;
  }
  jpeg.create_compress(&info, JPEG_LIB_VERSION, sizeof info);
  created = true;
  jpeg.mem_dest(&info, out, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg.set_defaults(&info);
  jpeg.set_quality(&info, quality, TRUE);
  jpeg.start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // next_scanline is advanced by write_scanlines; with width 100, row 2 starts at byte 600.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{info.next_scanline} * width * 3);
    jpeg.write_scanlines(&info, &row, 1);
  }
  jpeg.finish_compress(&info);
  jpeg.destroy_compress(&info);
  return true;
}

}  // namespace

Result<std::string> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                                    int quality) {
  const JpegLibrary& jpeg = *TX_TRY(jpeg_library());
  unsigned char* out = nullptr;
  unsigned long size = 0;
  JpegEncodeTrap trap;
  const bool done = encode(jpeg, rgb, width, height, quality, &out, &size, trap);
  std::string bytes = done && out != nullptr ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  std::free(out);
  if (!done) return fail_text(ErrorKind::Other, trap.text);
  return bytes;
}

}  // namespace tx::platform
