// FIFOs and devices named as archives, as packed sources and as targets to
// overwrite, through the headless host: every call answers within a second
// and the host still serves afterwards; and SIGTERM or the end of input end
// a host whose calls are held (its output no longer read) within 5 s.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "main/host_calls.h"
#include "main/host_process.h"
#include "test_support/temp_dir.h"

namespace tx::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The reply line of that id, skipping events; nothing when it did not come
// within the time.
std::optional<std::string> reply_within(HostProcess& host, int id, std::chrono::milliseconds within) {
  const std::string marker = "{\"id\":" + std::to_string(id) + ",";
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = host.read_line_within(left);
    if (!line) return std::nullopt;
    if (line->starts_with(marker)) return line;
  }
}

class SpecialFilesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(at("src"));
    std::ofstream(at("src/a.txt")) << "alpha";
    stdfs::create_directories(at("with-pipe"));
    ASSERT_EQ(::mkfifo(at("with-pipe/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("fifo.zip").c_str(), 0600), 0);
    // Targets that an extraction or a copy out of good.zip would overwrite.
    for (const char* folder : {"over-fifo/src", "over-zero/src", "copy-over-fifo"}) stdfs::create_directories(at(folder));
    ASSERT_EQ(::mkfifo(at("over-fifo/src/a.txt").c_str(), 0600), 0);
    stdfs::create_symlink("/dev/zero", at("over-zero/src/a.txt"));
    ASSERT_EQ(::mkfifo(at("copy-over-fifo/a.txt").c_str(), 0600), 0);
    stdfs::create_directories(at("out"));
  }

  std::string at(std::string_view name) const { return (dir_.path() / name).string(); }

  // Sends the call; its reply, which must come within the time.
  std::string call(int id, std::string_view command, const json::Value& args,
                   std::chrono::milliseconds within = 1s) {
    host_.write(host_call(id, command, args, "main") + "\n");
    auto reply = reply_within(host_, id, within);
    if (!reply) {
      ADD_FAILURE() << command << " " << args.dump() << ": no reply within " << within.count() << " ms";
      return {};
    }
    return *reply;
  }

  TempDir dir_;
  HostProcess host_;
};

TEST_F(SpecialFilesHost, EveryCallOnAFifoOrADeviceAnswersAtOnceAndTheHostStillServes) {
  // Start-up and a real archive to copy and extract from, at a start-up's pace.
  ASSERT_NE(call(1, "create_archive", {{"sources", {at("src")}}, {"destination", at("good.zip")}}, 30s)
                .find("\"ok\":null"),
            std::string::npos);

  const std::string fifo = at("fifo.zip");
  const std::string member = fifo + "::src/a.txt";
  struct Case {
    std::string command;
    json::Value args;
  };
  const std::vector<Case> cases = {
      {"read_archive", {{"archivePath", fifo}, {"internalPath", ""}}},
      {"read_archive_file", {{"archivePath", fifo}, {"internalPath", "src/a.txt"}}},
      {"read_file_chunk", {{"path", member}, {"offset", 0}, {"length", 16}}},
      {"read_text_file", {{"path", member}}},
      {"test_archive", {{"archivePath", fifo}}},
      {"extract_archive", {{"archivePath", fifo}, {"destination", at("out")}}},
      {"open_archive_file", {{"path", member}, {"extractAll", false}, {"opId", "open-fifo"}}},
      {"archive_copy", {{"sources", {member}}, {"destination", at("out")}}},
      {"archive_copy", {{"sources", {at("src/a.txt")}}, {"destination", fifo + "::"}}},
      {"archive_delete", {{"sources", {member}}}},
      {"archive_mkdir", {{"path", fifo + "::"}, {"name", "new"}}},
      {"archive_move", {{"sources", {member}}, {"destination", at("out")}}},
      // Packing a FIFO, a device, or over a FIFO.
      {"create_archive", {{"sources", {at("with-pipe")}}, {"destination", at("out/pipe.zip")}}},
      {"create_archive", {{"sources", {"/dev/zero"}}, {"destination", at("out/zero.zip")}}},
      {"create_archive", {{"sources", {at("src")}}, {"destination", fifo}, {"overwriteExisting", true}}},
      // Overwriting a FIFO or a link to /dev/zero with a member.
      {"extract_archive",
       {{"archivePath", at("good.zip")}, {"destination", at("over-fifo")}, {"overwriteExisting", true}}},
      {"extract_archive",
       {{"archivePath", at("good.zip")}, {"destination", at("over-zero")}, {"overwriteExisting", true}}},
      {"archive_copy",
       {{"sources", {at("good.zip") + "::src/a.txt"}}, {"destination", at("copy-over-fifo")},
        {"overwriteExisting", true}}},
  };
  int id = 10;
  for (const Case& each : cases) {
    const std::string reply = call(++id, each.command, each.args);
    EXPECT_NE(reply.find("Not a regular file"), std::string::npos) << each.command << " " << each.args.dump() << "\n"
                                                                   << reply;
  }

  // Nothing was replaced, and no staged file was left beside a target.
  for (const char* special : {"fifo.zip", "over-fifo/src/a.txt", "copy-over-fifo/a.txt"})
    EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(at(special)))) << special;
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(at("over-zero/src/a.txt"))));
  for (const char* folder : {"out", "over-fifo/src", "over-zero/src", "copy-over-fifo"})
    EXPECT_EQ(std::distance(stdfs::directory_iterator(at(folder)), stdfs::directory_iterator()),
              std::string_view(folder) == "out" ? 0 : 1)
        << folder;

  const std::string listing = call(100, "read_directory", {{"path", at("src")}});
  EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
}

// Held: the host's output pipe is full and no one reads it, so the reply it
// writes (and every event after it) waits in the system, where neither a
// cancel nor a join reaches it.
class HeldHost : public SpecialFilesHost {
 protected:
  void hold_the_output() {
    for (int i = 0; i < 200; ++i) std::ofstream(at(fmt::format("src/a-rather-long-file-name-{:04}.txt", i)));
    host_.limit_output_pipe(4096);
    host_.write(host_call(1, "read_directory", {{"path", at("src")}}, "main") + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host_.unread_output() < 4096 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(host_.unread_output(), 4096u) << "the host never filled its output pipe";
  }
};

TEST_F(HeldHost, SigtermEndsItWithinFiveSeconds) {
  hold_the_output();
  host_.send_signal(SIGTERM);
  EXPECT_EQ(host_.wait_for_exit(5s), std::optional<int>(0)) << "the host still ran 5 s after SIGTERM";
}

TEST_F(HeldHost, TheEndOfInputEndsItWithinFiveSeconds) {
  hold_the_output();
  host_.close_input();
  EXPECT_EQ(host_.wait_for_exit(5s), std::optional<int>(0)) << "the host still ran 5 s after its input ended";
}

}  // namespace
}  // namespace tx::test
