// The search request as `search_files_v2` reads it, and the hits, provider
// states and replies as the interface receives them.
#include "fs/search_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "json/test_support.h"

namespace tx::fs {
namespace {

using json::testing::text_error;
using json::testing::value_error;

// Checks how a search request is read from JSON, as an object or as an array, and how hits and
// replies are written. Bad inputs go through the value reader and the text reader, with
// text_outcome dropping the position so that both errors can be compared with one string. The two
// readers part ways on repeated keys and on arrays that are too long, and those cases are checked
// separately. Object inputs mostly extend kRequired, which holds the four keys without a default
// and has no braces of its own.
constexpr std::string_view kRequired =
    R"("path": "/p", "query": "q", "isRegex": false, "provider": "native")";

// Doubled braces are literal in a format string, so "{{{}}}" puts one pair of braces around the
// argument. The empty case is split off because a comma with nothing after it would not be valid
// JSON. Repeating a required key in the extra part makes a duplicate, which the two readers treat
// differently.
std::string request_object(std::string_view extra) {
  return extra.empty() ? fmt::format("{{{}}}", kRequired)
                       : fmt::format("{{{}, {}}}", kRequired, extra);
}

// Goes through a parsed value, so a repeated key has already been settled, with the last one kept,
// before the request is read.
SearchRequest read_request(std::string_view text) {
  return json::from_value<SearchRequest>(json::parse_value(text));
}

// The error of reading from text without its position, or "<read>".
std::string text_outcome(std::string_view text) {
  const std::string error = text_error<SearchRequest>(text);
  // The marker for a successful read carries no position, so it is passed on as it is.
  return error == "<read>" ? error : json::testing::without_position(error);
}

// Only the required keys are given, so every other value in the output comes from a default.
// Writing the request back checks those defaults and the key order together.
TEST(SearchRecords, RequestDefaults) {
  // Only `contentUtf8` is on when left out.
  constexpr std::string_view kDefaults =
      R"({"path":"/p","query":"q","contentQuery":null,"isRegex":false,"contentWholeWords":false,)"
      R"("contentCaseSensitive":false,"contentRegex":false,"contentHex":false,)"
      R"("contentNotContains":false,"contentUtf8":true,"contentUtf16":false,"dateFrom":null,)"
      R"("dateTo":null,"sizeMin":null,"sizeMax":null,"provider":"native","opId":null})";
  EXPECT_EQ(json::to_text(read_request(request_object(""))), kDefaults);
  EXPECT_EQ(json::to_text(json::from_text<SearchRequest>(request_object(""))), kDefaults);
}

TEST(SearchRecords, RequestEveryKeyGiven) {
  // Each boolean with a default is given the opposite value, so a key that was ignored would show
  // up as a difference. A sizeMin of 0 must stay distinct from no limit, and sizeMax is the
  // largest 64-bit value. The unknown key is skipped whatever its value holds.
  const SearchRequest request =
      read_request(R"({"path": "/p", "query": "q", "contentQuery": "c", "isRegex": true,
      "contentWholeWords": true, "contentCaseSensitive": true, "contentRegex": true,
      "contentHex": true, "contentNotContains": true, "contentUtf8": false, "contentUtf16": true,
      "dateFrom": "2024-01-01", "dateTo": "2024-12-31", "sizeMin": 0,
      "sizeMax": 18446744073709551615, "provider": "everything-cli",
      "opId": "op", "unknown": [1]})");
  const SearchRequest expected{.path = "/p",
                               .query = "q",
                               .content_query = "c",
                               .is_regex = true,
                               .content_whole_words = true,
                               .content_case_sensitive = true,
                               .content_regex = true,
                               .content_hex = true,
                               .content_not_contains = true,
                               .content_utf8 = false,
                               .content_utf16 = true,
                               .date_from = "2024-01-01",
                               .date_to = "2024-12-31",
                               .size_min = 0,
                               .size_max = std::numeric_limits<std::uint64_t>::max(),
                               .provider = SearchProvider::EverythingCli,
                               .op_id = "op"};
  EXPECT_EQ(request, expected);
}

TEST(SearchRecords, RequestFieldForms) {
  struct Case {
    std::string input;
    std::string_view expected;  // the error text, or "<read>"
  };
  // A default covers a missing key, not a null one: contentUtf8 may be left out, yet null is
  // refused, while the optional sizes, dates and opId take null as absent. When several required
  // keys are missing, the first declared is named, so path is reported before query. The provider
  // may also be an object with the variant as its key, but then the content must be null, which is
  // why 1 fails there.
  const Case cases[] = {
      {R"({"path": "/p", "query": "q", "isRegex": false})", "missing field `provider`"},
      {R"({"isRegex": false, "provider": "native"})", "missing field `path`"},
      {R"({"path": null, "query": "q", "isRegex": false, "provider": "native"})",
       "invalid type: null, expected a string"},
      {R"({"path": "/p", "query": "q", "isRegex": false, "provider": "everything"})",
       "unknown variant `everything`, expected one of `native`, `everything-cli`, "
       "`everything-ipc`"},
      {R"({"path": "/p", "query": "q", "isRegex": false, "provider": {"everything-ipc": 1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"path": "/p", "query": "q", "isRegex": false, "provider": null})",
       "invalid type: null, expected string or map"},
      {request_object(R"("contentUtf8": null)"), "invalid type: null, expected a boolean"},
      {request_object(R"("contentHex": 1)"), "invalid type: integer `1`, expected a boolean"},
      {request_object(R"("sizeMin": -1)"), "invalid value: integer `-1`, expected u64"},
      {request_object(R"("sizeMin": 1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {request_object(R"("dateFrom": 5)"), "invalid type: integer `5`, expected a string"},
      {request_object(R"("sizeMax": null, "dateFrom": null, "opId": null)"), "<read>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(value_error<SearchRequest>(c.input), c.expected);
    EXPECT_EQ(text_outcome(c.input), c.expected);
  }
  // The provider appears twice here, first as "native" from kRequired and then in the object form.
  // The value reader keeps the later one, so the result also shows that the object form with null
  // content is accepted. The text reader would stop at the duplicate.
  EXPECT_EQ(read_request(request_object(R"("provider": {"everything-ipc": null})")).provider,
            SearchProvider::EverythingIpc);
}

// The text reader sees both keys as it goes and refuses the second. Parsing to a value first folds
// them into one entry, so "b" replaces "a" without an error.
TEST(SearchRecords, RequestDuplicateKeyFailsOnlyInText) {
  const std::string twice =
      R"({"path": "/p", "query": "a", "query": "b", "isRegex": false, "provider": "native"})";
  EXPECT_EQ(text_outcome(twice), "duplicate field `query`");
  EXPECT_EQ(read_request(twice).query, "b");
}

// The first `count` values of a request in declaration order.
std::string request_array(std::size_t count) {
  // Seventeen values match the declared fields, and the final null exists only to make an array
  // one element too long. The count must therefore not exceed 18. The order has to follow the
  // record's declaration, since the array form has no keys to match by.
  static constexpr std::string_view kValues[] = {R"("/p")",
                                                 R"("q")",
                                                 R"("c")",
                                                 "true",
                                                 "true",
                                                 "true",
                                                 "true",
                                                 "true",
                                                 "true",
                                                 "false",
                                                 "true",
                                                 R"("2024-01-01")",
                                                 R"("2024-12-31")",
                                                 "1",
                                                 "2",
                                                 R"("everything-ipc")",
                                                 R"("op")",
                                                 "null"};
  std::string text = "[";
  for (std::size_t index = 0; index < count; ++index) {
    // The separator goes before each element but the first, so a count of 0 gives "[]" and no
    // array ends in a comma.
    if (index > 0) text += ", ";
    text += kValues[index];
  }
  return text + "]";
}

TEST(SearchRecords, RequestArrayForm) {
  const SearchRequest from_array =
      json::from_value<SearchRequest>(json::parse_value(request_array(17)));
  // The same values given by key; equality with the array result proves that each position reaches
  // the right field.
  const SearchRequest from_object =
      read_request(R"({"path": "/p", "query": "q", "contentQuery": "c",
      "isRegex": true, "contentWholeWords": true, "contentCaseSensitive": true,
      "contentRegex": true,
      "contentHex": true, "contentNotContains": true, "contentUtf8": false, "contentUtf16": true,
      "dateFrom": "2024-01-01", "dateTo": "2024-12-31", "sizeMin": 1, "sizeMax": 2,
      "provider": "everything-ipc", "opId": "op"})");
  EXPECT_EQ(from_array, from_object);
  EXPECT_EQ(json::from_text<SearchRequest>(request_array(17)), from_object);

  // Where the array ends inside the defaulted booleans, the missing element
  // is `dateFrom`, the first one after them without a default.
  for (std::size_t length = 0; length < 17; ++length) {
    SCOPED_TRACE(length);
    // Positions 4 to 10 are the booleans with defaults, and position 11 is dateFrom. With 6
    // elements, positions 6 to 10 are filled from defaults and the error reports length 11. With 3
    // elements, isRegex is missing and has no default, so the length stays 3. Even the last
    // element, opId, must be present in an array, although an object may leave it out.
    const std::size_t position = (length >= 4 && length <= 11) ? 11 : length;
    const std::string expected =
        fmt::format("invalid length {}, expected struct SearchRequest with 17 elements", position);
    EXPECT_EQ(value_error<SearchRequest>(request_array(length)), expected);
    EXPECT_EQ(text_outcome(request_array(length)), expected);
  }
  // A parsed array knows its full length and reports 18. The text reader has taken its 17 elements
  // and finds more input where the closing bracket should be, so its message differs.
  EXPECT_EQ(value_error<SearchRequest>(request_array(18)),
            "invalid length 18, expected fewer elements in array");
  EXPECT_EQ(text_outcome(request_array(18)), "trailing characters");
  EXPECT_EQ(value_error<SearchRequest>(R"("x")"),
            R"(invalid type: string "x", expected struct SearchRequest)");
}

TEST(SearchRecords, RepliesWrittenInDeclarationOrder) {
  const SearchHit hit{.path = "/p/a.txt",
                      .name = "a.txt",
                      .size = 3,
                      .modified = "2024-01-02 03:04",
                      .attributes = "A",
                      .match_line = "needle here",
                      .line_number = 7,
                      .provider = "native"};
  // The hit leaves is_dir and cloud_status unset, and both keys are still written, as false and
  // null. The constant is reused below wherever a hit is nested in a reply.
  constexpr std::string_view kHit =
      R"({"path":"/p/a.txt","name":"a.txt","is_dir":false,"size":3,"modified":"2024-01-02 03:04",)"
      R"("attributes":"A","cloud_status":null,"match_line":"needle here","line_number":7,)"
      R"("provider":"native"})";
  EXPECT_EQ(json::to_text(hit), kHit);

  // An empty reply still writes every key, with the list as [] and not null, and names the native
  // provider by default.
  EXPECT_EQ(json::to_text(SearchResults{}),
            R"({"results":[],"provider":"native","provider_info":null,"fallback_reason":null})");

  // The provider that produced the results and the one described in provider_info are separate:
  // here native answered, while the status explains why the other could not.
  const SearchResults fell_back{
      .results = {hit},
      .provider = SearchProvider::Native,
      .provider_info =
          SearchProviderStatus{.provider = SearchProvider::EverythingCli, .message = "not found"},
      .fallback_reason = "es unavailable"};
  // The hit is passed as an argument, so its own braces are copied untouched, and only the braces
  // in the format string need doubling.
  EXPECT_EQ(
      json::to_text(fell_back),
      fmt::format(
          R"({{"results":[{}],"provider":"native","provider_info":{{"provider":"everything-cli",)"
          R"("available":false,"version":null,"executable":null,"message":"not found"}},)"
          R"("fallback_reason":"es unavailable"}})",
          kHit));

  // The hit is nested under its own key beside the operation id, in the same form as in a full
  // reply.
  EXPECT_EQ(json::to_text(SearchResultFound{.op_id = "op-1", .result = hit}),
            fmt::format(R"({{"op_id":"op-1","result":{}}})", kHit));
}

}  // namespace
}  // namespace tx::fs
