// Checksum results and the manifest request, and the integer takers that the
// records' hand-facing readers share.
#include "records/checksum_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/test_support.h"
#include "records/record_field_reading.h"

namespace tx::records {
namespace {

using json::testing::expect_alike;
using json::testing::read_case;
using json::testing::ReadCase;
using json::testing::error_of;
using json::testing::read_from_text;
using json::testing::read_from_value;

// Serves both as input and as the expected text, so it has to stay compact and in declaration
// order. The hash "ab" is far too short for SHA-256 and still reads, as the record does not check
// it against the algorithm.
constexpr std::string_view kUnverified =
    R"({"path":"/a","algorithm":"sha256","hash":"ab","size":3,"verified":null})";

TEST(ChecksumRecords, ChecksumResultReads) {
  // `verified` may be left out of an object, where it reads the same as null, but an array has to
  // hold all five elements, so four fail even though only `verified` is absent. Unknown keys such
  // as `note` are skipped, and the order of the keys is free. A size of -1 is an integer outside
  // u64 and gives "invalid value"; a text under `verified` is the wrong kind and gives "invalid
  // type".
  expect_alike({
      read_case<ChecksumResult>("verified left out",
                                R"({"path":"/a","algorithm":"sha256","hash":"ab","size":3})",
                                kUnverified),
      read_case<ChecksumResult>("verified null", kUnverified, kUnverified),
      read_case<ChecksumResult>(
          "verified and the largest size",
          R"({"size":18446744073709551615,"verified":false,"hash":"ab","algorithm":"md5",)"
          R"("path":"/a","note":"skipped"})",
          R"({"path":"/a","algorithm":"md5","hash":"ab","size":18446744073709551615,)"
          R"("verified":false})"),
      read_case<ChecksumResult>("negative size",
                                R"({"path":"/a","algorithm":"x","hash":"ab","size":-1})",
                                "invalid value: integer `-1`, expected u64"),
      read_case<ChecksumResult>(
          "verified as a text",
          R"({"path":"/a","algorithm":"x","hash":"ab","size":1,"verified":"yes"})",
          R"(invalid type: string "yes", expected a boolean)"),
      read_case<ChecksumResult>("size missing", R"({"path":"/a","algorithm":"x","hash":"ab"})",
                                "missing field `size`"),
      read_case<ChecksumResult>("array form", R"(["/a", "sha256", "ab", 3, null])", kUnverified),
      read_case<ChecksumResult>("array form without verified", R"(["/a", "sha256", "ab", 3])",
                                "invalid length 4, expected struct ChecksumResult with 5 elements"),
  });
}

TEST(ChecksumRecords, SaveManifestRequestReads) {
  // Elements of `results` may mix the array and object forms, and both are written back as
  // objects, with null for a `verified` that was left out. An empty list is valid, but an object
  // in its place is not. An error inside an element comes out as it is, without the index of the
  // element or the name of the request.
  expect_alike({
      read_case<SaveManifestRequest>("empty results", R"({"destination":"/m.sha256","results":[]})",
                                     R"({"destination":"/m.sha256","results":[]})"),
      read_case<SaveManifestRequest>(
          "results in both forms",
          R"({"destination":"/m","results":[["/a","sha256","ab",3,true],)"
          R"({"path":"/b","algorithm":"sha256","hash":"cd","size":0}]})",
          R"({"destination":"/m","results":[{"path":"/a","algorithm":"sha256",)"
          R"("hash":"ab","size":3,"verified":true},{"path":"/b","algorithm":"sha256",)"
          R"("hash":"cd","size":0,"verified":null}]})"),
      read_case<SaveManifestRequest>("results as an object", R"({"destination":"/m","results":{}})",
                                     "invalid type: map, expected a sequence"),
      read_case<SaveManifestRequest>("a failing element ends the read",
                                     R"({"destination":"/m","results":[{"path":"/a"}]})",
                                     "missing field `algorithm`"),
      read_case<SaveManifestRequest>("destination missing", R"({"results":[]})",
                                     "missing field `destination`"),
      read_case<SaveManifestRequest>(
          "a text", R"("m")", R"(invalid type: string "m", expected struct SaveManifestRequest)"),
      read_case<SaveManifestRequest>(
          "array too short", R"(["/m"])",
          "invalid length 1, expected struct SaveManifestRequest with 2 elements"),
  });
  // The keys come in the reverse of declaration order, so the members have to be filled by name.
  const SaveManifestRequest request = read_save_manifest_request(
      json::parse_value(R"({"results":[["/a","md5","ab",1,null]],"destination":"/m"})"));
  EXPECT_EQ(request.destination, "/m");
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the commas.
  EXPECT_EQ(request.results, (std::vector<ChecksumResult>{{"/a", "md5", "ab", 1, std::nullopt}}));
}

TEST(ChecksumRecords, WritersKeepVerifiedAsNullOrBoolean) {
  EXPECT_EQ(
      serialize_checksum_reply({.path = "/a", .algorithm = "sha256", .hash = "ab", .size = 3}),
      kUnverified);
  // Starting from "[" shows that the writer appends to `out`, neither clearing it nor adding a
  // separator; brackets and commas are left to the caller.
  std::string out = "[";
  serialize_checksum_result(
      {.path = "/b", .algorithm = "crc32", .hash = "0a", .size = 1, .verified = true}, out);
  EXPECT_EQ(out, R"([{"path":"/b","algorithm":"crc32","hash":"0a","size":1,"verified":true})");
  // The null is read back as an empty `verified`, equal to a record in which it was never set.
  EXPECT_EQ(read_checksum_result(json::parse_value(kUnverified)),
            (ChecksumResult{.path = "/a", .algorithm = "sha256", .hash = "ab", .size = 3}));
  // The result is the zero-based place in declaration order: path 0, algorithm 1, hash 2, size 3.
  // The match is exact, so "Size" finds nothing.
  EXPECT_EQ(identify_checksum_result_field("size"), 3U);
  EXPECT_EQ(identify_checksum_result_field("Size"), std::nullopt);
}

// The takers read the value at the reader's cursor, as a field value after
// its key has been matched.
TEST(ChecksumRecords, IntegerTakersFollowTheWidthRules) {
  // Results are held as text so that one column can carry either a number or an error.
  struct Case {
    std::string_view input;
    std::string_view as_u64;  // the value read, or the error text
    std::string_view as_i64;
  };
  // The rows sit on the edges of the two widths. 9223372036854775808 is one above the i64 maximum,
  // so only the u64 taker accepts it; its negative is the i64 minimum, so only the i64 taker does.
  // 2.0 and 1e3 are whole but written as floating point, and both takers refuse them. The message
  // shows the parsed number and not the input, hence 1000.0 for 1e3.
  const Case cases[] = {
      {"0", "0", "0"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"9223372036854775808", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64",
       "-9223372036854775808"},
      {"-1", "invalid value: integer `-1`, expected u64", "-1"},
      {"2.0", "invalid type: floating point `2.0`, expected u64",
       "invalid type: floating point `2.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"("3")", R"(invalid type: string "3", expected u64)",
       R"(invalid type: string "3", expected i64)"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const json::Value value = json::parse_value(c.input);
    std::string as_u64;
    std::string as_i64;
    // The assignment is reached only if the taker returns; after an error `as_u64` stays empty and
    // the caught text is used instead.
    const std::string u64_error = error_of([&] {
      json::ValueReader reader(value);
      as_u64 = std::to_string(take_u64_field(reader));
    });
    // A second reader starts at the value again, so the i64 result does not depend on what the u64
    // taker did with the first.
    const std::string i64_error = error_of([&] {
      json::ValueReader reader(value);
      as_i64 = std::to_string(take_i64_field(reader));
    });
    // "<read>" means that no error was raised. For the input -1 this line compares the error text,
    // while the next compares the number "-1".
    EXPECT_EQ(u64_error == "<read>" ? as_u64 : u64_error, c.as_u64);
    EXPECT_EQ(i64_error == "<read>" ? as_i64 : i64_error, c.as_i64);
  }
}

}  // namespace
}  // namespace tx::records
