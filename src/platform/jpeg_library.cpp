/*
 * Fills the table of libjpeg functions from the shared library, for both decoding and encoding.
 * jpeg_library() hands load_jpeg to load_once, which runs it under a lock and gives out the
 * table's address only after a load has succeeded.
 */
#include "platform/jpeg_library.h"

#include "platform/library_loader.h"

namespace tx::platform {
namespace {

Result<void> load_jpeg(JpegLibrary& library) {
  LibraryLoader loader("libjpeg.so.62");
  loader.resolve("jpeg_std_error", library.std_error)
      .resolve("jpeg_CreateDecompress", library.create_decompress)
      .resolve("jpeg_destroy_decompress", library.destroy_decompress)
      .resolve("jpeg_mem_src", library.mem_src)
      .resolve("jpeg_save_markers", library.save_markers)
      .resolve("jpeg_read_header", library.read_header)
      .resolve("jpeg_calc_output_dimensions", library.calc_output_dimensions)
      .resolve("jpeg_start_decompress", library.start_decompress)
      .resolve("jpeg_read_scanlines", library.read_scanlines)
      .resolve("jpeg_finish_decompress", library.finish_decompress)
      .resolve("jpeg_abort_decompress", library.abort_decompress)
      .resolve("jpeg_CreateCompress", library.create_compress)
      .resolve("jpeg_destroy_compress", library.destroy_compress)
      .resolve("jpeg_mem_dest", library.mem_dest)
      .resolve("jpeg_set_defaults", library.set_defaults)
      .resolve("jpeg_set_quality", library.set_quality)
      .resolve("jpeg_start_compress", library.start_compress)
      .resolve("jpeg_write_scanlines", library.write_scanlines)
      .resolve("jpeg_finish_compress", library.finish_compress);
  // One missing function fails the whole load. The loader then closes the library on return, so
  // pointers already written to the table are stale; load_once does not hand them out and the next
  // attempt overwrites them.
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

}  // namespace

Result<const JpegLibrary*> jpeg_library() { return load_once<JpegLibrary>(load_jpeg); }

}  // namespace tx::platform
