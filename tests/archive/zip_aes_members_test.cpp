// ZIP entries under WinZip AES as 7zz writes them (AE-2: no CRC, an
// authentication code instead), stored and deflated, of every key size:
// every path that reads a member gives the content with the right password,
// the wrong-password answer only when the password check fails, and the
// data's own failure when the data is damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "archive/archive_fixtures.h"
#include "json/json.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The content of a Bytes reply, or the reply itself when it is none.
std::string content_of(const std::string& reply) {
  const std::string head = "ok {\"type\":\"Bytes\",\"data\":";
  if (!reply.starts_with(head)) return reply;
  std::string out;
  for (const auto& byte : json::Value::parse(reply.substr(head.size(), reply.size() - head.size() - 1)))
    out += static_cast<char>(byte.get<int>());
  return out;
}

class ZipAesMembers : public ::testing::Test {
 protected:
  ZipAesMembers() { app_.app().states().manage<operations::OperationRegistry>(); }

  void SetUp() override {
    if (!test::seven_zip_tool_installed()) GTEST_SKIP() << "7zz is not installed: the AES archives are made with it";
  }

  std::string run(std::string command, json::Value args) { return app_.run(std::move(command), std::move(args)); }
  std::string read(const std::string& archive, const std::string& member, const std::string& password) {
    return content_of(
        run("read_archive_file", {{"archivePath", archive}, {"internalPath", member}, {"password", password}}));
  }

  // 7zz packs `content` as "d.bin" under "pw" with the switches given.
  std::string aes_zip(const std::string& name, const std::string& content, const std::string& switches) {
    folder_.file(name + ".d/d.bin", content);
    return folder_.seven_zip(name, name + ".d", "-tzip -ppw " + switches);
  }

  ArchiveFolder folder_;
  tx::test::AppFixture app_;
};

TEST_F(ZipAesMembers, TheRightPasswordReadsEveryKindThroughEveryPath) {
  struct Case {
    std::string name;
    std::string content;
    std::string switches;
  };
  const std::string text(5000, 'a');
  const Case cases[] = {
      {"stored256.zip", random_bytes(100, 1), "-mem=AES256 -mx=0"},
      {"stored128.zip", random_bytes(100, 2), "-mem=AES128 -mx=0"},
      {"stored192.zip", random_bytes(70000, 3), "-mem=AES192 -mx=0"},  // past one keystream batch
      {"short.zip", random_bytes(19, 4), "-mem=AES256 -mx=0"},
      {"twenty.zip", random_bytes(20, 5), "-mem=AES256 -mx=0"},
      {"deflated.zip", text, "-mem=AES256 -mx=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = aes_zip(c.name, c.content, c.switches);
    EXPECT_TRUE(read(zip, "d.bin", "pw") == c.content);
    EXPECT_EQ(run("test_archive", {{"archivePath", zip}, {"password", "pw"}}),
              fmt::format("ok {{\"archive_type\":\"ZIP\",\"entries_tested\":1,\"bytes_tested\":{},\"warnings\":[]}}",
                          c.content.size()));
    const std::string out = folder_.path(c.name + ".out");
    EXPECT_EQ(run("extract_archive", {{"archivePath", zip}, {"destination", out}, {"password", "pw"}}), "ok null");
    EXPECT_TRUE(test::read_file(out + "/d.bin") == c.content);
    const std::string copied = folder_.path(c.name + ".copy");
    const std::string reply = run("archive_copy", {{"sources", {zip + "::d.bin"}}, {"destination", copied},
                                                   {"passwords", {{zip, "pw"}}}});
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    EXPECT_TRUE(test::read_file(copied + "/d.bin") == c.content);
  }
  const std::string chunked = aes_zip("chunk.zip", "0123456789abcdefghijklmnopqrstuvwxyz", "-mem=AES256 -mx=0");
  EXPECT_EQ(run("read_file_chunk", {{"path", chunked + "::d.bin"}, {"offset", 10}, {"length", 6}, {"password", "pw"}}),
            "ok \"abcdef\"");
}

TEST_F(ZipAesMembers, OnlyAFailedPasswordCheckIsAWrongPassword) {
  const std::string content = random_bytes(100, 6);
  for (const std::string bits : {"256", "128"}) {
    SCOPED_TRACE(bits);
    const std::string zip = aes_zip("w" + bits + ".zip", content, "-mem=AES" + bits + " -mx=0");
    const std::string wrong = "err ARCHIVE_INVALID_PASSWORD|" + zip;
    EXPECT_EQ(read(zip, "d.bin", "nope"), wrong);
    EXPECT_EQ(run("test_archive", {{"archivePath", zip}, {"password", "nope"}}), wrong);
    EXPECT_EQ(run("extract_archive", {{"archivePath", zip}, {"destination", folder_.path("o")}, {"password", "nope"}}),
              wrong);

    // Damaged data behind a passed check fails its authentication, not the password.
    std::string damaged = test::read_file(zip);
    const std::size_t inside_data = damaged.find("d.bin") + 80;  // past the extra field, salt and verifier
    damaged[inside_data] = static_cast<char>(damaged[inside_data] ^ 0x01);
    const std::string bad = folder_.file("bad" + bits + ".zip", damaged);
    EXPECT_EQ(read(bad, "d.bin", "pw"), "err Failed to read archive file: CRC error");
    EXPECT_EQ(run("test_archive", {{"archivePath", bad}, {"password", "pw"}}),
              "err Failed to verify archive entry 'd.bin': CRC error");
    const std::string out = folder_.path("bad" + bits);
    const std::string extracted =
        run("extract_archive", {{"archivePath", bad}, {"destination", out}, {"password", "pw"}});
    EXPECT_TRUE(extracted.starts_with("err ") && extracted.find("ARCHIVE_INVALID_PASSWORD") == std::string::npos)
        << extracted;
    EXPECT_FALSE(std::filesystem::exists(out + "/d.bin"));
  }
}

}  // namespace
}  // namespace tx::archive
