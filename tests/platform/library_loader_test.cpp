// Loading a library on first use: a table is kept only when the library
// opened and every function in it resolved, and a failure names its cause.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/library_loader.h"

namespace tx::platform {
namespace {

using Length = std::size_t (*)(const char*);

TEST(LibraryLoader, KeepsOnlyAWholeTableAndNamesTheFirstFailure) {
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
    loader.resolve("tx_no_such_function", missing).resolve("strlen", length);
    EXPECT_FALSE(loader.keep());
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(loader.failure(), "missing symbol tx_no_such_function");
  }
  {
    LibraryLoader loader("libtx-no-such-library.so.1");
    loader.resolve("strlen", length);
    EXPECT_FALSE(loader.keep());
    EXPECT_EQ(length, nullptr);
    EXPECT_NE(loader.failure().find("libtx-no-such-library.so.1"), std::string::npos) << loader.failure();
  }
}

}  // namespace
}  // namespace tx::platform
