// The file content commands as the page calls them: routing of device and
// archive paths, replies in their JSON forms, and the argument texts.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatcher.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;

// Calls the file content commands by name with JSON arguments and compares the whole reply, "ok"
// with the JSON result or "err" with the message. Each test works in its own temporary folder,
// where file() lays down the content that call() then reads, measures or overwrites through the
// app fixture. The cases follow a path through argument checks, then device and archive routing,
// then the file system, and the error text shows which stage answered. Some tests also look at the
// folder afterwards, to show that a write leaves nothing extra behind.
class FileContentCommands : public ::testing::Test {
 protected:
  std::string call(std::string command, json::Value args) {
    return fixture_.run(std::move(command), std::move(args));
  }
  std::string file(std::string_view name, std::string_view content) {
    const auto path = dir_.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  test::TempDir dir_;
  test::AppFixture fixture_;
};

TEST_F(FileContentCommands, ReadsAnswerBytesTextAndSizes) {
  const auto path = file("f.bin", std::string("A\0\xFF\xC3", 4));
  EXPECT_EQ(call("read_binary_file", {{"path", path}}), "ok [65,0,255,195]");
  // The byte FF and the cut-off sequence C3 each become one U+FFFD, while the NUL survives as a
  // JSON escape.
  EXPECT_EQ(call("read_text_file", {{"path", path}}), "ok \"A\\u0000\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(call("get_file_size", {{"path", path}}), "ok 4");
  EXPECT_EQ(call("read_bytes_chunk", {{"path", path}, {"offset", 1}, {"length", 2}}), "ok [0,255]");
  // Offset 4 is the end of this 4-byte file: an empty range, not an error.
  EXPECT_EQ(call("read_bytes_chunk", {{"path", path}, {"offset", 4}, {"length", 2}}), "ok []");
  EXPECT_EQ(call("read_bytes_chunk", {{"path", path}, {"offset", 0}, {"length", 0}}), "ok []");
  EXPECT_EQ(call("read_binary_file", {{"path", dir_.path().string()}}),
            "err Path is not a file: " + dir_.path().string());
}

TEST_F(FileContentCommands, DeviceAndArchivePathsAreRoutedBeforeTheFileSystem) {
  // The device export and the archive reader are other subsystems' services;
  // what matters here is that these paths reach them and not the disk.
  // No device here: each path fails where the export binds its item.
  const std::string device_error = "err Failed to bind source shell item: ";
  // The scheme matches in any letter case, even with a dotless i (C4 B1), whose upper case is a
  // plain I. The literal is split because the letters "ce" would otherwise be read as part of the
  // hex escape.
  for (const char* path : {"device://Phone/a.txt", "DEVICE://", "Dev\xC4\xB1" "ce://x"}) {
    EXPECT_TRUE(call("read_binary_file", {{"path", path}}).starts_with(device_error)) << path;
    EXPECT_TRUE(call("get_file_size", {{"path", path}}).starts_with(device_error)) << path;
    EXPECT_TRUE(call("read_bytes_chunk", {{"path", path}, {"offset", 0}, {"length", 1}}).starts_with(device_error));
  }
  // The outer file exists but holds only "PK", so the error is about its content and not about a
  // missing file.
  const auto archive = file("a.zip", "PK") + "::docs/b.zip::c.txt";
  EXPECT_EQ(call("read_text_file", {{"path", archive}}), "err Failed to read archive: Not a zip archive");
  EXPECT_EQ(call("read_bytes_chunk", {{"path", archive}, {"offset", 0}, {"length", 1}}),
            "err Archive binary reading not yet implemented");
  // No archive step for the size: the file system answers.
  EXPECT_EQ(call("get_file_size", {{"path", archive}}), "err No such file or directory (os error 2)");
}

TEST_F(FileContentCommands, WriteReplacesTheFile) {
  const auto path = file("w.bin", "old");
  EXPECT_EQ(call("write_binary_file", {{"path", path}, {"content", {1, 2, 255}}}), "ok null");
  EXPECT_EQ(call("read_binary_file", {{"path", path}}), "ok [1,2,255]");
  EXPECT_EQ(call("write_binary_file", {{"path", path}, {"content", json::Value::array()}}), "ok null");
  EXPECT_EQ(call("get_file_size", {{"path", path}}), "ok 0");
  // The missing folder is reported, not created.
  const auto missing = (dir_.path() / "missing").string();
  EXPECT_EQ(call("write_binary_file", {{"path", missing + "/x.bin"}, {"content", {1}}}),
            "err Parent directory does not exist: " + missing);
  // One past the largest byte; the value is refused rather than wrapped to 0.
  EXPECT_EQ(call("write_binary_file", {{"path", path}, {"content", {256}}}),
            "err invalid args `content` for command `write_binary_file`: invalid value: integer `256`, "
            "expected u8");
}

TEST_F(FileContentCommands, ArgumentsAreChecked) {
  EXPECT_EQ(call("read_bytes_chunk", {{"path", "/x"}, {"offset", -1}, {"length", 1}}),
            "err invalid args `offset` for command `read_bytes_chunk`: invalid value: integer `-1`, "
            "expected u64");
  EXPECT_EQ(call("read_text_file", json::Value::object()),
            "err invalid args `path` for command `read_text_file`: command read_text_file missing "
            "required key path");
}

TEST_F(FileContentCommands, APathWithANulIsRefusedBeforeTheFileSystemSeesIt) {
  // Cut at the NUL, "bashrc\0" would be a name of its own; the writer's
  // clean-up once removed the dotfile it met beside it.
  const auto dotfile = file(".bashrc", "keep");
  file("file.txt", "secret");
  // Without its NUL this name is the dotfile's name minus the leading dot, the pair the clean-up
  // mixed up.
  const std::string bashrc = (dir_.path() / "bashrc").string() + std::string(1, '\0');
  // Cut at the NUL, this path would name the existing file.txt, and a read would answer "secret"
  // for what looks like a .png.
  const std::string text = (dir_.path() / "file.txt").string() + std::string("\0.png", 5);
  const auto refusal = [](std::string_view command, std::string_view key, const std::string& path) {
    // The path is quoted as JSON, so its NUL appears in the message as an escape and does not cut
    // the text short.
    return fmt::format("err invalid args `{}` for command `{}`: invalid value: string {}, expected a "
                       "path without NUL characters",
                       key, command, json::to_text(path));
  };
  EXPECT_EQ(call("write_binary_file", {{"path", bashrc}, {"content", {1}}}),
            refusal("write_binary_file", "path", bashrc));
  EXPECT_EQ(test::read_file(dotfile), "keep");
  for (const char* command : {"read_text_file", "read_binary_file", "get_file_size", "path_exists"})
    EXPECT_EQ(call(command, {{"path", text}}), refusal(command, "path", text)) << command;
  EXPECT_EQ(call("read_bytes_chunk", {{"path", text}, {"offset", 0}, {"length", 1}}),
            refusal("read_bytes_chunk", "path", text));
  // The refused write created neither "bashrc" nor a temporary file.
  EXPECT_EQ(test::names_in(dir_.path()), (std::vector<std::string>{".bashrc", "file.txt"}));
}

TEST_F(FileContentCommands, AFileWithTheLongestLegalNameIsRewritten) {
  // 255 bytes is the usual Linux limit for one name, so a temporary name made by adding to this
  // one would be too long to create.
  const auto path = file(std::string(255, 'n'), "old");
  EXPECT_EQ(call("write_binary_file", {{"path", path}, {"content", {1, 2}}}), "ok null");
  EXPECT_EQ(call("read_binary_file", {{"path", path}}), "ok [1,2]");
  EXPECT_EQ(test::names_in(dir_.path()).size(), 1u);
}

}  // namespace
}  // namespace tx::fs
