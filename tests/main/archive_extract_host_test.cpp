// Extracting and opening archive members through the headless host: the
// started file reaches the program a private desktop entry registers for
// its type; names legal here open; links and deep nesting are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host_calls.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx {
namespace {

namespace stdfs = std::filesystem;

// Sets up a private desktop in a temporary folder, builds two zip files and sends one batch of
// four calls to the headless host. The script registered as the text/plain program appends the
// path it receives to a record file, which is how the test learns what was opened. The environment
// must be in place before the host starts, because a process gets its environment at launch.
// Replies are checked first and the record file last, since the viewer runs on its own time.
TEST(ArchiveExtractHost, ExtractsAndOpensMembersWithTheRegisteredProgram) {
  test::TempDir home;
  const stdfs::path data = home.path() / "data";
  const stdfs::path config = home.path() / "config";
  const stdfs::path tmp = home.path() / "tmp";
  stdfs::create_directories(data / "applications");
  stdfs::create_directories(config);
  stdfs::create_directories(tmp);
  const stdfs::path record = home.path() / "record";
  const stdfs::path program = home.path() / "viewer";
  // Appends its first argument and a newline, so a complete launch can be told from a partial
  // write by the final newline.
  test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  // Adds the execute permission, without which the script could not be started as a program.
  stdfs::permissions(program, stdfs::perms::owner_all);
  // The %f in Exec is replaced by the path of the file to open, which arrives as the script's $1.
  test::write_file(data / "applications" / "tx-test-viewer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + program.string() +
                       " %f\nMimeType=text/plain;\n");
  test::write_file(config / "mimeapps.list", "[Default Applications]\ntext/plain=tx-test-viewer.desktop\n");
  test::EnvironmentOverride data_home("XDG_DATA_HOME", data.string());
  test::EnvironmentOverride config_home("XDG_CONFIG_HOME", config.string());
  // Moves temporary files into the test's own folder.
  test::EnvironmentOverride temp("TMPDIR", tmp.string());

  const stdfs::path zip = home.path() / "docs.zip";
  // The second archive holds a symbolic link: the upper 16 bits of external_attr carry the Unix
  // mode, and 0o120777 is a link with mode 777. Setting create_system to 3 marks the entry as made
  // on Unix, so that mode applies. In the first archive, aux.txt is a name Windows reserves but
  // Linux allows.
  const auto made = test::run_process(
      "/usr/bin/python3",
      {"-c",
       "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('Reports/q1 CON.txt','Q1')\n"
       "z.writestr('aux.txt','A')\nz.close()\n"
       "z=zipfile.ZipFile(sys.argv[2],'w')\nz.writestr('a.txt','A')\n"
       "i=zipfile.ZipInfo('l'); i.external_attr=(0o120777<<16); i.create_system=3\nz.writestr(i,'/etc')\nz.close()\n",
       zip.string(), (home.path() / "links.zip").string()},
      "");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string deep = zip.string();
  // Seventeen nested parts, one above the limit of 16. The zip has no a.zip member, so the nesting
  // message also shows that depth is judged before a member is looked up.
  for (int i = 0; i < 17; ++i) deep += "::a.zip";

  const auto call = [](int id, std::string_view command, const json::Value& args) {
    return test::host_call(id, command, args, "main");
  };
  const auto replies = test::run_host_calls({
      call(1, "extract_archive", {{"archivePath", zip.string()}, {"destination", (home.path() / "out").string()},
                                  {"fileMask", "*.txt"}, {"preservePaths", false}}),
      call(2, "open_archive_file", {{"path", zip.string() + "::Reports/q1 CON.txt"}, {"extractAll", false},
                                    {"opId", "open-1"}}),
      call(3, "open_archive_file", {{"path", (home.path() / "links.zip").string() + "::a.txt"},
                                    {"extractAll", false}, {"opId", "open-2"}}),
      call(4, "open_archive_file", {{"path", deep}, {"extractAll", false}, {"opId", "open-3"}}),
  });
  EXPECT_TRUE(replies.at(1).contains("ok")) << replies.at(1).dump();
  // With preservePaths false the Reports folder is dropped and the file lands directly in the
  // destination.
  EXPECT_EQ(test::read_file(home.path() / "out" / "q1 CON.txt"), "Q1");
  EXPECT_TRUE(replies.at(2).contains("ok")) << replies.at(2).dump();
  // The call asked for a.txt, but the link l elsewhere in the same archive is enough to refuse it.
  EXPECT_EQ(replies.at(3).value("err", std::string()), "Archive links cannot be launched: l");
  EXPECT_EQ(replies.at(4).value("err", std::string()), "Archive nesting exceeds 16 levels");

  // The viewer is started, not waited for: its line shows once it ran.
  std::string started;
  // The condition itself rereads the file, and the loop ends on a trailing newline or at the
  // deadline. Waiting only for the file to exist could catch it before its line is complete.
  for (const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
       !(started = stdfs::exists(record) ? test::read_file(record) : "").ends_with("\n") &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started.ends_with("\n")) << "no line from the viewer in " << record << ": " << started;
  // The member's folder is kept when it is opened, unlike in the extraction above.
  EXPECT_TRUE(started.ends_with("/level-0/Reports/q1 CON.txt\n")) << started;
  EXPECT_NE(started.find("/tx_archive_open/open-"), std::string::npos) << started;
}

}  // namespace
}  // namespace tx
