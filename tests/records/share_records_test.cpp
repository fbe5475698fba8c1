// The web share records, the share profile lookup and the system folder list.
#include "share/share_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/arguments.h"
#include "json/test_support.h"
#include "records/system_folder_records.h"

namespace tx::share {
namespace {

using json::testing::read_from_text;
using json::testing::read_from_value;

// Pins the JSON contract of the share records by comparing exact text. Each table case goes
// through two readers, one for a parsed value and one for raw text, and both must give the same
// string: the request written back, or the error. Object cases mostly start from request_with, so
// a row shows just the part it changes. The later tests check how a read failure is wrapped for a
// command, the key order of replies, the profile lookup by id, and the folder list built from a
// locator callback.
struct ReadCase {
  // Handed to SCOPED_TRACE, so a failed assertion in the shared loop tells which row it came from.
  const char* what;
  std::string input;
  std::string expected;  // the request written back, or the error text
};

// The smallest request the edge cases start from, with parts to replace.
std::string request_with(std::string_view address = R"("192.168.1.20")", std::string_view more = "",
                         bool with_paths = true) {
  // Both string parts are spliced in as raw JSON. An address given as text must bring its own
  // quotes, which lets a case pass a bare number instead, and `more` must start with a comma
  // because it follows the last key.
  return std::string("{") + (with_paths ? R"("paths": ["/srv/a"], )" : "") +
         R"("profileId": "p1", "restrictedPaths": [], "address": )" + std::string(address) +
         R"(, "folderContents": false)" + std::string(more) + "}";
}

// The smallest request leaves out name, password, webShare and mediaShare, and they come back as
// "", null, true and false. Being optional does not make a key nullable: null is refused for name
// and webShare and accepted for password.
TEST(ShareRequestRecord, Reads) {
  // The unknown key "port" is accepted and dropped on writing. When both paths and folderContents
  // are missing, the error names paths, which comes first in the written order. The numeric
  // address is the default one packed into 32 bits, and it is still refused because only text is
  // taken.
  const ReadCase cases[] = {
      {"smallest request", request_with(),
       R"({"name":"","password":null,"paths":["/srv/a"],"profileId":"p1","restrictedPaths":[],)"
       R"("address":"192.168.1.20","folderContents":false,"webShare":true,"mediaShare":false})"},
      {"every key", request_with(R"("10.0.0.255")", R"(, "name": "n", "password": "pw",
                                  "webShare": false, "mediaShare": true, "port": 80)"),
       R"({"name":"n","password":"pw","paths":["/srv/a"],"profileId":"p1","restrictedPaths":[],)"
       R"("address":"10.0.0.255","folderContents":false,"webShare":false,"mediaShare":true})"},
      {"octet above 255", request_with(R"("192.168.1.300")"), "invalid IPv4 address syntax"},
      {"octet with a leading zero", request_with(R"("192.168.01.20")"),
       "invalid IPv4 address syntax"},
      {"address with a port", request_with(R"("192.168.1.20:80")"), "invalid IPv4 address syntax"},
      {"address as a number", request_with("3232235796"),
       "invalid type: integer `3232235796`, expected IPv4 address"},
      {"paths missing", request_with(R"("1.2.3.4")", "", false), "missing field `paths`"},
      {"paths and folderContents missing",
       R"({"profileId": "p", "restrictedPaths": [], "address": "1.2.3.4"})",
       "missing field `paths`"},
      {"webShare null", request_with(R"("1.2.3.4")", R"(, "webShare": null)"),
       "invalid type: null, expected a boolean"},
      {"name null", request_with(R"("1.2.3.4")", R"(, "name": null)"),
       "invalid type: null, expected a string"},
      {"password null is no password", request_with(R"("1.2.3.4")", R"(, "password": null)"),
       R"({"name":"","password":null,"paths":["/srv/a"],"profileId":"p1","restrictedPaths":[],)"
       R"("address":"1.2.3.4","folderContents":false,"webShare":true,"mediaShare":false})"},
      {"a text", R"("x")", R"(invalid type: string "x", expected struct ShareRequest)"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One expected string serves both readers, so a change that alters the wording or the defaults
    // in just one of them fails here.
    EXPECT_EQ(read_from_value<ShareRequest>(c.input), c.expected);
    EXPECT_EQ(read_from_text<ShareRequest>(c.input), c.expected);
  }
}

// In array form the position decides the field, in the order the request is written back. The
// reported length is the index of the first required element that is absent, not the size of the
// input: name (0) and password (1) have defaults, so "[]" fails at paths with length 2. Four
// elements fail at restrictedPaths, index 4. Seven are enough, as the last two have defaults.
TEST(ShareRequestRecord, ArrayForm) {
  const ReadCase cases[] = {
      {"empty", "[]", "invalid length 2, expected struct ShareRequest with 9 elements"},
      {"name only", R"(["n"])", "invalid length 2, expected struct ShareRequest with 9 elements"},
      {"name and password", R"(["n", null])",
       "invalid length 2, expected struct ShareRequest with 9 elements"},
      {"stops before restrictedPaths", R"(["n", null, ["/a"], "p"])",
       "invalid length 4, expected struct ShareRequest with 9 elements"},
      {"webShare and mediaShare left off", R"(["n", "pw", ["/a"], "p", [], "1.2.3.4", true])",
       R"({"name":"n","password":"pw","paths":["/a"],"profileId":"p","restrictedPaths":[],)"
       R"("address":"1.2.3.4","folderContents":true,"webShare":true,"mediaShare":false})"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_value<ShareRequest>(c.input), c.expected);
    EXPECT_EQ(read_from_text<ShareRequest>(c.input), c.expected);
  }
}

TEST(ShareRequestRecord, ArgumentFailureIsWrapped) {
  // The request sits under its own key because arguments are looked up by name in the body. The
  // call below holds a pointer to this value, so it has to stay alive until the read is done.
  const json::Value body =
      json::parse_value(R"({"request": )" + request_with(R"("192.168.1.300")") + "}");
  const json::CallArguments call{.command = "quick_server_start", .body = &body};
  try {
    // The result is dropped because just the exception matters; without the FAIL after it, a read
    // that succeeds would pass unnoticed.
    json::required_argument<ShareRequest>(call, "request");
    FAIL() << "the request was read";
  } catch (const json::ArgumentError& error) {
    // The part after the colon is the same text the plain reader gives for this address, so
    // wrapping adds the argument and command names and keeps the cause.
    EXPECT_STREQ(
        error.what(),
        "invalid args `request` for command `quick_server_start`: invalid IPv4 address syntax");
  }
}

// Several keys differ from their members: is_protected is written as "protected", and the snake
// case names become camel case. The byte count is the largest unsigned 64-bit value, which would
// come out changed if it passed through a double or a signed integer.
TEST(ShareReplies, WrittenInDeclarationOrder) {
  const ShareSummary summary{.id = "s1",
                             .name = "Holiday",
                             .is_protected = true,
                             .profile_id = "p1",
                             .url = "http://192.168.1.20:8080/s1",
                             .qr_svg = "<svg/>",
                             .labels = {"a"},
                             .bytes = 18446744073709551615ULL,
                             .contains_folders = false,
                             .interface_name = "eth0",
                             .web_share = true,
                             .media_share = false};
  EXPECT_EQ(json::to_text(std::vector<ShareSummary>{summary}),
            R"([{"id":"s1","name":"Holiday","protected":true,"profileId":"p1",)"
            R"("url":"http://192.168.1.20:8080/s1","qrSvg":"<svg/>","labels":["a"],)"
            R"("bytes":18446744073709551615,"containsFolders":false,"interfaceName":"eth0",)"
            R"("webShare":true,"mediaShare":false}])");
  // Addresses are held as four bytes and written as dotted text, not as arrays of numbers.
  EXPECT_EQ(json::to_text(NetworkInterfaceInfo{
                .name = "wlan0", .address = {{10, 0, 0, 7}}, .netmask = {{255, 255, 0, 0}}}),
            R"({"name":"wlan0","address":"10.0.0.7","netmask":"255.255.0.0"})");
}

// The list mixes a number, an object with a numeric id, one without an id, two objects sharing the
// id "x" and the bare text "x". Entries that cannot match must be stepped over without an
// exception.
TEST(ShareProfileLookup, FirstObjectWhoseIdIsTheText) {
  const json::Value profiles = json::parse_value(
      R"([5, {"id": 7}, {"name": "no id"}, {"id": "x", "n": 1}, {"id": "x", "n": 2}, "x"])");
  // A reference into profiles, not a copy, so profiles must outlive it.
  const auto& list = profiles.get_ref<const json::Value::array_t&>();
  const json::Value* found = find_share_profile_by_id(list, "x");
  // Stops the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  // Of the two entries with this id, n = 1 marks the earlier one.
  EXPECT_EQ(found->at("n"), 1);
  EXPECT_EQ(find_share_profile_by_id(list, "X"), nullptr);
  // The id 7 in the list is a number, and a number does not match the text "7".
  EXPECT_EQ(find_share_profile_by_id(list, "7"), nullptr);
  EXPECT_EQ(find_share_profile_by_id({}, "x"), nullptr);
}

TEST(SystemFolders, LeavesOutWhatCannotBeLocated) {
  // Stands in for the platform's folder lookup, so the result does not depend on the machine. One
  // id gets no location, which must drop that folder and leave the rest in order.
  const auto at_home = [](std::string_view id) -> std::optional<std::string> {
    if (id == "music") return std::nullopt;
    return "/home/u/" + std::string(id);
  };
  const std::vector<records::SystemFolder> folders = records::list_system_folders(at_home);
  std::vector<std::string> ids;
  for (const auto& folder : folders) ids.push_back(folder.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"desktop", "documents", "downloads", "pictures", "videos"}));
  EXPECT_EQ(json::to_text(folders.front()),
            R"({"id":"desktop","name":"Desktop","path":"/home/u/desktop","icon":"desktop"})");
  // With nothing located the result is an empty list, not an error.
  EXPECT_EQ(records::list_system_folders([](std::string_view) {
              return std::optional<std::string>();
            }).size(),
            0u);
}

}  // namespace
}  // namespace tx::share
