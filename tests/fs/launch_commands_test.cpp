// Opening files: in their default program, in a chosen program, in a player.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fs/launch_commands.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;

// What the recorders were asked to start, each list in the order of the calls.
struct Launched {
  std::vector<std::string> uris;
  std::vector<std::string> programs;  // "program|argument"
};

class LaunchCommands : public ::testing::Test {
 protected:
  // Recorders in place of the desktop's launcher and of starting programs;
  // `start_fails` makes every start fail as a missing program does.
  void record_launches(bool start_fails = false) {
    // The recorders hold their own share of the record. launched_ is declared after fixture_ and
    // so destroyed before it, while the app may still own the recorders.
    auto launched = launched_;
    fixture_.app().states().manage<ProgramLaunchers>(
        [launched](const std::string& uri) {
          launched->uris.push_back(uri);
          return Result<void>{};
        },
        [launched, start_fails](const std::string& program, const std::string& argument) {
          // Recorded before the failure is decided, so a start that fails is listed too.
          launched->programs.push_back(program + "|" + argument);
          // ENOENT is errno 2 on Linux, the source of "os error 2" in the expected replies.
          if (start_fails) return Result<void>(fail_errno(ENOENT, program));
          return Result<void>{};
        });
  }
  // Runs one command and gives its reply as text: "ok " and the JSON result, or "err " and the
  // message. The launchers must have been put in place before.
  std::string call(std::string command, json::Value args) {
    return fixture_.run(std::move(command), std::move(args));
  }
  // Creates a one-byte file and returns its full path, for commands that refuse a path that does
  // not exist.
  std::string file(const std::string& name) {
    const stdfs::path path = dir_.path() / name;
    test::write_file(path, "x");
    return path.string();
  }

  test::TempDir dir_;
  test::AppFixture fixture_;
  std::shared_ptr<Launched> launched_ = std::make_shared<Launched>();
};

// The real start: a stand-in program writes down the arguments it was given.
TEST_F(LaunchCommands, OpenWithStartsTheProgramWithThePathAsItsOneArgument) {
  // Without arguments the real launchers are installed, so this test starts actual processes.
  fixture_.app().states().manage<ProgramLaunchers>();
  const stdfs::path program = dir_.path() / "editor";
  const stdfs::path record = dir_.path() / "record";
  // The script writes to a .part file and then renames it. The record therefore appears complete,
  // and the wait below cannot read it half written.
  test::write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + ".part'\n"
                            "mv '" + record.string() + ".part' '" + record.string() + "'\n");
  // The script needs its execute bit; without it the start would fail before anything is recorded.
  stdfs::permissions(program, stdfs::perms::owner_all);
  // Spaces, a semicolon, $( ) and quotes would split the name or run a command if it passed
  // through a shell. The script must see one argument, unchanged.
  const std::string target = file("a file; $(touch pwned) 'q'.txt");

  EXPECT_EQ(call("open_with", {{"path", target}, {"program", program.string()}}), "ok null");
  // The reply does not wait for the program to finish, so the test polls for up to 5 seconds (500
  // times 10 ms). If the record never appears, the comparison after the loop fails.
  for (int i = 0; i < 500 && !stdfs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(record), "1|" + target);
  EXPECT_FALSE(stdfs::exists(dir_.path() / "pwned"));

  // The target exists, so the path check passes and the message comes from the failed start
  // itself.
  EXPECT_EQ(call("open_with", {{"path", target}, {"program", "tx-no-such-editor"}}),
            "err Failed to launch editor: No such file or directory (os error 2)");
}

TEST_F(LaunchCommands, OpenWithRefusesAMissingPathBeforeStartingAnything) {
  record_launches();
  EXPECT_EQ(call("open_with", {{"path", (dir_.path() / "gone.txt").string()}, {"program", "ed"}}),
            "err File not found");
  // A program name cut at a NUL would be another program.
  using namespace std::string_literals;
  // The s suffix keeps all seven bytes, where a plain literal would stop at "true". The file
  // exists, so the refusal is about the program argument alone.
  EXPECT_TRUE(call("open_with", {{"path", file("a.txt")}, {"program", "true\0rm"s}})
                  .starts_with("err invalid args `program` for command `open_with`"));
  // Covers both calls above: neither got as far as the program recorder.
  EXPECT_TRUE(launched_->programs.empty());
}

TEST_F(LaunchCommands, OpenFileHandsTheDefaultLauncherAFileUri) {
  record_launches();
  // A bare # would begin a URI fragment and cut the path, so it must become %23, and the space
  // %20.
  const std::string spaced = file("two words#.txt");
  EXPECT_EQ(call("open_file", {{"path", spaced}}), "ok null");
  EXPECT_EQ(launched_->uris, std::vector<std::string>{"file://" + dir_.path().string() +
                                                      "/two%20words%23.txt"});
  // Device items go through the export, whose text is the answer.
  EXPECT_TRUE(call("open_file", {{"path", "DEVICE://phone/a.jpg"}}).starts_with("err "));
  // Still the one URI from before: the device path never reached the launcher.
  EXPECT_EQ(launched_->uris.size(), 1u);
}

TEST_F(LaunchCommands, OpenWithPlayerStartsVlcByNameAndAnyOtherPlayerAsTheDefault) {
  record_launches();
  const std::string song = file("song.mp3");
  EXPECT_EQ(call("open_with_player", {{"path", song}, {"player", "vlc"}}), "ok null");
  EXPECT_EQ(call("open_with_player", {{"path", song}, {"player", "VLC"}}), "ok null");
  EXPECT_EQ(call("open_with_player", {{"path", song}, {"player", "anything"}}), "ok null");
  // The name is matched with its case: "vlc" starts the program, while "VLC" falls to the default
  // launcher like "anything". That makes one program and two URIs from three calls.
  EXPECT_EQ(launched_->programs, std::vector<std::string>{"vlc|" + song});
  EXPECT_EQ(launched_->uris, (std::vector<std::string>{"file://" + song, "file://" + song}));
  // A missing path gets this fixed Windows wording on every platform the test runs on; 2 is the
  // Windows code for a file not found.
  EXPECT_EQ(call("open_with_player", {{"path", "/no/such.mp3"}, {"player", "mpv"}}),
            "err Failed to open player: Windows could not open the requested target "
            "(ShellExecuteW error 2)");
}

TEST_F(LaunchCommands, APlayerThatCannotStartSaysWhy) {
  record_launches(/*start_fails=*/true);
  // The file exists, so the error comes from the recorder's ENOENT, here behind the player prefix
  // instead of the editor one used by open_with.
  EXPECT_EQ(call("open_with_player", {{"path", file("s.mp3")}, {"player", "vlc"}}),
            "err Failed to open player: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tx::fs

namespace tx::fs {
namespace {

// The desktop's own lookup: a program registered in private XDG folders as
// the default for plain text receives the file.
TEST(DefaultApplication, TheRegisteredProgramReceivesTheFile) {
  test::TempDir home;
  const stdfs::path data = home.path() / "data";
  const stdfs::path config = home.path() / "config";
  stdfs::create_directories(data / "applications");
  stdfs::create_directories(config);
  const stdfs::path record = home.path() / "record";
  const stdfs::path program = home.path() / "viewer";
  // Same script as for open_with: argument count and first argument, renamed into place once
  // complete.
  test::write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() +
                                ".part'\nmv '" + record.string() + ".part' '" + record.string() +
                                "'\n");
  stdfs::permissions(program, stdfs::perms::owner_all);
  // The launcher replaces %f in Exec with the local path of the file, as a single argument. The
  // MimeType line declares that the program can open plain text.
  test::write_file(data / "applications" / "tx-test-viewer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + program.string() +
                       " %f\nMimeType=text/plain;\n");
  // Names the desktop file by its id, its file name under applications, so the two names must stay
  // the same.
  test::write_file(config / "mimeapps.list",
                   "[Default Applications]\ntext/plain=tx-test-viewer.desktop\n");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The .txt ending leads to text/plain, and the spaces show whether the path arrives as one
  // argument.
  const stdfs::path file = home.path() / "notes with space.txt";
  test::write_file(file, "hello");

  // Calls the function with the real desktop launcher, without an app or a command. ASSERT ends
  // the test here, as after a failed launch the loop would only wait out its 5 seconds.
  ASSERT_TRUE(open_with_default_program(file.string(), launch_default_application));
  for (int i = 0; i < 500 && !stdfs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(record), "1|" + file.string());
}

}  // namespace
}  // namespace tx::fs
