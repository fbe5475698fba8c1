// Remote connection descriptions as the interface hands them over, and the
// device, network and shortcut replies.
#include "remote/remote_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/test_support.h"
#include "records/shortcut_records.h"
#include "remote/device_records.h"
#include "remote/network_records.h"

namespace tx::remote {
namespace {

using json::testing::read_from_text;
using json::testing::read_from_value;

// Checks that remote configs read the same from a parsed value and from raw text, and that reply
// records are written as exact JSON. Each config input goes through read_from_value and
// read_from_text, which give back either the record written out again or the error message, so one
// expected string serves both. Object inputs mostly come from config_with, which changes one key
// of a small valid config, and kMinimalWritten is that config after the defaults are filled in.
// Replies run the other way, from structs to text.
constexpr std::string_view kMinimalWritten =
    R"({"id":"r1","name":null,"description":null,"host":"h","port":22,"username":"u",)"
    R"("password":null,)"
    R"("protocol":"sftp","passiveMode":true})";

// A minimal config with one key's value replaced (or added).
std::string config_with(std::string_view key, std::string_view value) {
  // Parsed anew on each call, so a change made for one case cannot leak into the next.
  json::Value config =
      json::parse_value(R"({"id":"r1","host":"h","port":22,"username":"u","protocol":"sftp"})");
  // The value is itself JSON text, so a string needs its own quotes: "21" inside quotes gives a
  // string port, while a bare 21 gives a number. Assigning through the key replaces an existing
  // entry, so the dumped config never holds a key twice.
  config[std::string(key)] = json::parse_value(value);
  return config.dump();
}

TEST(RemoteRecords, RemoteConfigReads) {
  struct Case {
    const char* what;
    std::string input;
    std::string_view expected;
  };
  // In the array form only the last element, passiveMode, may be left out: eight elements read,
  // but seven lack the protocol and fail with the length. Nulls must hold their places, because
  // elements are matched by position. In the five-element array "h" lands in name and 22 in
  // description, so the error is about a type and not the length. Port 65535 is the largest 16-bit
  // value, and 65536 is the first one refused.
  const Case cases[] = {
      {"only the required keys", config_with("id", R"("r1")"), kMinimalWritten},
      {"every key",
       R"({"id":"r1","name":"n","description":"d","host":"h","port":21,"username":"u",)"
       R"("password":"pw","protocol":"ftp","passiveMode":false})",
       R"({"id":"r1","name":"n","description":"d","host":"h","port":21,"username":"u",)"
       R"("password":"pw",)"
       R"("protocol":"ftp","passiveMode":false})"},
      {"undeclared keys are skipped", config_with("timeout", "[1]"), kMinimalWritten},
      {"null password is no password", config_with("password", "null"), kMinimalWritten},
      {"password as a number", config_with("password", "5"),
       "invalid type: integer `5`, expected a string"},
      {"passiveMode null", config_with("passiveMode", "null"),
       "invalid type: null, expected a boolean"},
      {"highest port", config_with("port", "65535"),
       R"({"id":"r1","name":null,"description":null,"host":"h","port":65535,"username":"u",)"
       R"("password":null,)"
       R"("protocol":"sftp","passiveMode":true})"},
      {"port above 16 bits", config_with("port", "65536"),
       "invalid value: integer `65536`, expected u16"},
      {"negative port", config_with("port", "-1"), "invalid value: integer `-1`, expected u16"},
      {"port with a fraction", config_with("port", "21.0"),
       "invalid type: floating point `21.0`, expected u16"},
      {"port as text", config_with("port", R"("21")"),
       R"(invalid type: string "21", expected u16)"},
      {"host null", config_with("host", "null"), "invalid type: null, expected a string"},
      {"host and username missing: host first", R"({"id":"r1","port":22,"protocol":"sftp"})",
       "missing field `host`"},
      {"any protocol text reads", config_with("protocol", R"("SFTP")"),
       R"({"id":"r1","name":null,"description":null,"host":"h","port":22,"username":"u",)"
       R"("password":null,)"
       R"("protocol":"SFTP","passiveMode":true})"},
      {"array of eight: passive mode on", R"(["r1",null,null,"h",22,"u",null,"sftp"])",
       kMinimalWritten},
      {"array of nine", R"(["r1",null,null,"h",22,"u",null,"sftp",true])", kMinimalWritten},
      {"array of seven", R"(["r1",null,null,"h",22,"u",null])",
       "invalid length 7, expected struct RemoteConfig with 9 elements"},
      {"array without the null positions", R"(["r1","h",22,"u","sftp"])",
       "invalid type: integer `22`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<RemoteConfig>(c.input), c.expected);
    EXPECT_EQ(read_from_text<RemoteConfig>(c.input), c.expected);
  }
  // One element past the nine declared is an error, not something to skip as an undeclared object
  // key is.
  EXPECT_EQ(read_from_value<RemoteConfig>(R"(["r1",null,null,"h",22,"u",null,"sftp",true,1])"),
            "invalid length 10, expected fewer elements in array");
  // Checked on text alone, since a parsed object keeps one entry per key. The repeat is reported
  // as soon as the second key is read, ahead of the missing host: its closing quote is the 14th
  // character.
  EXPECT_EQ(json::testing::text_error<RemoteConfig>(R"({"id":"a","id":"b"})"),
            "duplicate field `id` at line 1 column 14");
}

// Reading a config accepts any protocol text, so this later step is what turns away unsupported
// ones. Matching is exact: case, a leading space or an extra letter each lead to refusal.
TEST(RemoteRecords, OnlyExactFtpAndSftpAreServed) {
  const std::pair<std::string_view, std::optional<RemoteProtocol>> cases[] = {
      {"ftp", RemoteProtocol::Ftp}, {"sftp", RemoteProtocol::Sftp},
      {"SFTP", std::nullopt},       {"ftps", std::nullopt},
      {"", std::nullopt},           {" ftp", std::nullopt},
  };
  for (const auto& [protocol, expected] : cases) {
    SCOPED_TRACE(protocol);
    const auto served = remote_protocol_of(RemoteConfig{.protocol = std::string(protocol)});
    if (expected) {
      EXPECT_EQ(served, *expected);
    } else {
      // Each refused text gets the same message, which does not repeat the text.
      EXPECT_EQ(served.error().text(), "Unsupported protocol");
    }
  }
}

TEST(RemoteRecords, RepliesWriteEveryKeyInOrder) {
  struct Case {
    const char* what;
    // Filled while the table is built, which lets records of different types share one table and
    // one loop.
    std::string written;
    std::string_view expected;
  };
  // Members left out of an initializer show their defaults in the output: booleans as false,
  // absent text as null. The entry size is 2^64 - 1, which would lose digits if it were written by
  // way of a double.
  const Case cases[] = {
      {"device without maker information",
       json::to_text(DeviceInfo{.id = "d1",
                                .root = "DEVICE://d1/",
                                .label = "Phone",
                                .device_type = "phone",
                                .can_read = true}),
       R"({"id":"d1","root":"DEVICE://d1/","label":"Phone","device_type":"phone",)"
       R"("manufacturer":null,)"
       R"("model":null,"can_read":true,"can_write":false,"can_delete":false,"can_rename":false,)"
       R"("can_create_dir":false})"},
      {"device entry",
       json::to_text(DeviceEntry{.name = "a.jpg",
                                 .path = "DEVICE://d1/DCIM/a.jpg",
                                 .size = 18446744073709551615ULL,
                                 .modified = "2024-05-06 07:08",
                                 .attributes = "A",
                                 .cloud_status = "local"}),
       R"({"name":"a.jpg","path":"DEVICE://d1/DCIM/a.jpg","is_dir":false,)"
       R"("size":18446744073709551615,)"
       R"("modified":"2024-05-06 07:08","attributes":"A","is_symlink":false,"symlink_target":null,)"
       R"("cloud_status":"local"})"},
      {"breadcrumb", json::to_text(DeviceBreadcrumb{.name = "DCIM", .path = "DEVICE://d1/DCIM"}),
       R"({"name":"DCIM","path":"DEVICE://d1/DCIM"})"},
      {"device stat",
       json::to_text(DeviceStat{.size = 5, .is_dir = true, .modified = "2024-05-06 07:08"}),
       R"({"size":5,"is_dir":true,"modified":"2024-05-06 07:08"})"},
      {"network resource",
       json::to_text(NetworkResource{
           .name = "nas", .path = "//nas", .is_server = true, .resource_type = "server"}),
       R"({"name":"nas","path":"//nas","is_server":true,"resource_type":"server"})"},
      {"shortcut target",
       json::to_text(records::ShortcutTarget{.target = "/home/u/Music", .is_dir = true}),
       R"({"target":"/home/u/Music","is_dir":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as text and not as parsed JSON, so a change in key order fails as well.
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace tx::remote
