// Loading a library on first use: a table is kept only when the library
// opened and every function in it resolved, and a failure names its cause.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/expat_library.h"
#include "platform/jpeg_library.h"
#include "platform/library_loader.h"

namespace tx::platform {
namespace {

using Length = std::size_t (*)(const char*);

TEST(LibraryLoader, KeepsOnlyAWholeTableAndNamesTheFirstFailure) {
  // Both pointers start null, so a later null check shows that a failed loader stored nothing in
  // them.
  Length length = nullptr;
  Length missing = nullptr;
  {
    LibraryLoader loader("libc.so.6");
    loader.resolve("strlen", length);
    EXPECT_TRUE(loader.keep());
    EXPECT_EQ(length("four"), 4u);
  }
  {
    LibraryLoader loader("libc.so.6");
    // The failing name comes first and a resolvable one follows, so this also checks that a later
    // success neither clears the recorded failure nor makes the table whole.
    loader.resolve("tx_no_such_function", missing).resolve("strlen", length);
    EXPECT_FALSE(loader.keep());
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(loader.failure(), "missing symbol tx_no_such_function");
  }
  {
    LibraryLoader loader("libtx-no-such-library.so.1");
    // Resolving on a library that did not open must be harmless: the pointer stays null and the
    // failure still names the library, not the symbol.
    loader.resolve("strlen", length);
    EXPECT_FALSE(loader.keep());
    EXPECT_EQ(length, nullptr);
    EXPECT_NE(loader.failure().find("libtx-no-such-library.so.1"), std::string::npos) << loader.failure();
  }
}

// The two shared tables load and work: a namespaced element is reported
// with its URI, and an 8 x 8 grey picture survives encoding and decoding.
TEST(LibraryLoader, ExpatAndJpegTablesLoadWhole) {
  auto expat = expat_library();
  ASSERT_TRUE(expat) << expat.error().text();
  // The '|' is what expat puts between the namespace URI and the local name, so element a in urn:x
  // arrives as "urn:x|a".
  ExpatParser parser(**expat, (*expat)->parser_create_ns(nullptr, '|'));
  ASSERT_TRUE(parser);
  // The element handler is a C function pointer and its lambda can capture nothing, so it reaches
  // this string through the parser's user data.
  std::string seen;
  (*expat)->set_user_data(parser.get(), &seen);
  (*expat)->set_element_handler(
      parser.get(), [](void* data, const XML_Char* name, const XML_Char**) { *static_cast<std::string*>(data) += name; },
      nullptr);
  const std::string doc = R"(<a xmlns="urn:x"/>)";
  // The final argument marks this buffer as the end of the document, so an unclosed element would
  // be an error too.
  ASSERT_EQ((*expat)->parse(parser.get(), doc.data(), static_cast<int>(doc.size()), 1), XML_STATUS_OK);
  EXPECT_EQ(seen, "urn:x|a");

  auto jpeg = jpeg_library();
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  const auto& lib = **jpeg;
  // One error manager serves both the compressor and the decompressor, so it has to outlive both.
  jpeg_error_mgr errors{};
  jpeg_compress_struct out{};
  // The error manager is set before the create call because libjpeg reports through it even while
  // creating.
  out.err = lib.std_error(&errors);
  lib.create_compress(&out, JPEG_LIB_VERSION, sizeof out);
  // A null buffer of size zero makes the memory destination allocate its own with malloc, which is
  // why the test frees it at the end.
  unsigned char* encoded = nullptr;
  unsigned long encoded_size = 0;
  lib.mem_dest(&out, &encoded, &encoded_size);
  out.image_width = 8;
  out.image_height = 8;
  out.input_components = 1;
  out.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that is set first. The quality follows,
  // since the defaults would overwrite it.
  lib.set_defaults(&out);
  lib.set_quality(&out, 100, TRUE);
  lib.start_compress(&out, TRUE);
  unsigned char row[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  // The library advances next_scanline by the rows it accepted, so the same grey row is written
  // eight times.
  while (out.next_scanline < 8) {
    JSAMPROW rows[1] = {row};
    lib.write_scanlines(&out, rows, 1);
  }
  lib.finish_compress(&out);
  lib.destroy_compress(&out);

  jpeg_decompress_struct in{};
  in.err = lib.std_error(&errors);
  lib.create_decompress(&in, JPEG_LIB_VERSION, sizeof in);
  lib.mem_src(&in, encoded, encoded_size);
  ASSERT_EQ(lib.read_header(&in, TRUE), JPEG_HEADER_OK);
  lib.start_decompress(&in);
  EXPECT_EQ(in.output_width, 8u);
  unsigned char back[8] = {};
  JSAMPROW rows[1] = {back};
  lib.read_scanlines(&in, rows, 1);
  // JPEG is lossy, so a difference of one grey level is allowed.
  EXPECT_NEAR(back[3], 128, 1);
  // Only one of the eight rows was read. Finishing would raise an error for the unread rows, so
  // the decompression is aborted.
  lib.abort_decompress(&in);
  lib.destroy_decompress(&in);
  // The decompressor reads straight from this buffer, so it is freed only after the decompressor
  // is destroyed.
  free(encoded);
}

}  // namespace
}  // namespace tx::platform
