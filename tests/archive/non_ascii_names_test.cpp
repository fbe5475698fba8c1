// Entry names beyond ASCII in archives read through libarchive: listed,
// read, tested and extracted under their own names while this process keeps
// the C locale, which leaves libarchive no character set for them.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <filesystem>

#include "archive/archive_fixtures.h"
#include "archive/utf8_thread_locale.h"
#include "json/json.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// Every case starts from a real 7z archive, built in SetUp from one accented and one plain name,
// and drives the app through its commands by name, so what is compared is the whole reply text a
// caller would get. The archive folder is declared before the app, so the app is destroyed first,
// while its files still exist.
class NonAsciiNames : public ::testing::Test {
 protected:
  NonAsciiNames() { app_.app().states().manage<operations::OperationRegistry>(); }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no case sees an empty archive_.
    if (!test::seven_zip_tool_installed()) GTEST_SKIP() << "7zz is not installed: the 7z archives are made with it";
    folder_.file("names/é.txt", "accent");
    folder_.file("names/plain.txt", "plain");
    archive_ = folder_.seven_zip("uni.7z", "names", "-t7z");
  }

  std::string run(std::string command, json::Value args) { return app_.run(std::move(command), std::move(args)); }

  ArchiveFolder folder_;
  tx::test::AppFixture app_;
  std::string archive_;
};

TEST_F(NonAsciiNames, SevenZipNamesAreListedReadTestedAndExtracted) {
  // A null locale only queries. This has to be fatal: in a UTF-8 process the replies below would
  // prove nothing about the C locale.
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C") << "the case needs the process in the C locale";
  EXPECT_EQ(run("read_archive", {{"archivePath", archive_}, {"internalPath", ""}}),
            "ok [{\"name\":\"plain.txt\",\"is_dir\":false,\"size\":5,\"modified\":\"\"},"
            "{\"name\":\"é.txt\",\"is_dir\":false,\"size\":6,\"modified\":\"\"}]");
  EXPECT_EQ(run("read_archive_file", {{"archivePath", archive_}, {"internalPath", "é.txt"}}),
            "ok {\"type\":\"Bytes\",\"data\":[97,99,99,101,110,116]}");
  // 11 bytes are the 5 of "plain" and the 6 of "accent".
  EXPECT_EQ(run("test_archive", {{"archivePath", archive_}}),
            "ok {\"archive_type\":\"7ZIP\",\"entries_tested\":2,\"bytes_tested\":11,\"warnings\":[]}");
  const std::string out = folder_.path("out");
  EXPECT_EQ(run("extract_archive", {{"archivePath", archive_}, {"destination", out}}), "ok null");
  EXPECT_EQ(test::read_file(out + "/é.txt"), "accent");
  EXPECT_EQ(test::read_file(out + "/plain.txt"), "plain");
  // The names were read without the process leaving the C locale.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

// nl_langinfo follows the calling thread's locale, while a setlocale query reports the
// process-wide one. Asking both tells a change for the thread from one for the process.
TEST(Utf8ThreadLocale, HoldsOnlyForTheGuardAndTheThread) {
  // Copied into a string, because later calls may overwrite the buffer nl_langinfo returns.
  const std::string before = nl_langinfo(CODESET);
  {
    const Utf8ThreadLocale guard;
    EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
    {
      // Ending the inner guard must bring back the outer guard's locale, not the process's: the
      // check after this block would otherwise see the C codeset.
      const Utf8ThreadLocale nested;
      EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
    }
    EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the process locale stays";
  }
  EXPECT_EQ(nl_langinfo(CODESET), before);
}

}  // namespace
}  // namespace tx::archive
