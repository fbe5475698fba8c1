// libjpeg-turbo's decoder and encoder, loaded the first time a JPEG is
// scaled on decode (map previews, picture fingerprints) rather than mapped
// at every start. jpeglib.h's jpeg_create_* macros call the Create functions
// with the library's version and struct size; call `create_decompress` and
// `create_compress` the same way.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "base/error.h"

namespace tx::platform {

struct JpegLibrary {
  decltype(&jpeg_std_error) std_error;
  decltype(&jpeg_CreateDecompress) create_decompress;
  decltype(&jpeg_destroy_decompress) destroy_decompress;
  decltype(&jpeg_mem_src) mem_src;
  decltype(&jpeg_save_markers) save_markers;
  decltype(&jpeg_read_header) read_header;
  decltype(&jpeg_calc_output_dimensions) calc_output_dimensions;
  decltype(&jpeg_start_decompress) start_decompress;
  decltype(&jpeg_read_scanlines) read_scanlines;
  decltype(&jpeg_finish_decompress) finish_decompress;
  decltype(&jpeg_abort_decompress) abort_decompress;
  decltype(&jpeg_CreateCompress) create_compress;
  decltype(&jpeg_destroy_compress) destroy_compress;
  decltype(&jpeg_mem_dest) mem_dest;
  decltype(&jpeg_set_defaults) set_defaults;
  decltype(&jpeg_set_quality) set_quality;
  decltype(&jpeg_start_compress) start_compress;
  decltype(&jpeg_write_scanlines) write_scanlines;
  decltype(&jpeg_finish_compress) finish_compress;
};

// The loaded library, or the loader's text when it cannot be loaded (then it
// is tried again on the next call). Safe to call from any thread.
Result<const JpegLibrary*> jpeg_library();

}  // namespace tx::platform
