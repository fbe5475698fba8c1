// Records read from objects and arrays, from a value (keys in byte order, no
// position) and from text (keys in text order, duplicates refused, positions).
#include <gtest/gtest.h>

#include "json/test_records.h"
#include "json/test_support.h"

namespace tx::json::testing {
namespace {

using ReadFn = std::string (*)(std::string_view);

// As with the value kinds, one expected text is held against both readers, so it has no position.
// Inputs on which the two readers differ belong in the separate tests below.
struct RecordCase {
  const char* what;
  ReadFn from_value;
  ReadFn from_text;
  std::string_view input;
  std::string_view expected;  // the record written back, or the error text
};

// R cannot be deduced from the arguments and has to be named in each row. The stored views point
// at the caller's texts, which must live as long as the table.
template <class R>
constexpr RecordCase record_case(const char* what, std::string_view input, std::string_view expected) {
  return {what, &read_from_value<R>, &read_from_text<R>, input, expected};
}

// Cases where a value and text agree (one wrong key at most, no duplicates).
const RecordCase kRecordCases[] = {
    record_case<Settings>("defaults fill absent keys", R"({"name": "n"})",
                          R"({"name":"n","nickname":null,"enabled":true,"retries":3,"tags":[]})"),
    record_case<Settings>("unknown keys are skipped in a lenient record",
                          R"({"extra": {"deep": [1, "x"]}, "name": "n", "zz": null})",
                          R"({"name":"n","nickname":null,"enabled":true,"retries":3,"tags":[]})"),
    record_case<Settings>("optional null reads as absent", R"({"name": "n", "nickname": null, "comment": null})",
                          R"({"name":"n","nickname":null,"enabled":true,"retries":3,"tags":[]})"),
    record_case<Settings>("every key given", R"({"tags": ["t"], "comment": "c", "retries": 0, "enabled": false,
                                                "nickname": "k", "name": "n"})",
                          R"({"name":"n","nickname":"k","enabled":false,"retries":0,"comment":"c","tags":["t"]})"),
    record_case<Settings>("required key absent", R"({"nickname": "k"})", "missing field `name`"),
    record_case<Settings>("defaulted boolean given null", R"({"name": "n", "enabled": null})",
                          "invalid type: null, expected a boolean"),
    record_case<Settings>("required text given null", R"({"name": null})", "invalid type: null, expected a string"),
    record_case<Settings>("defaulted integer out of range", R"({"name": "n", "retries": 4294967296})",
                          "invalid value: integer `4294967296`, expected u32"),
    record_case<Settings>("keys are case-sensitive", R"({"Name": "n"})", "missing field `name`"),
    record_case<ReleasePin>("two missing: first in declaration order", R"({"version": "1"})", "missing field `id`"),
    record_case<ReleasePin>("undeclared key met before the missing-key check", R"({"version": "1", "foo": 1})",
                            "unknown field `foo`, expected one of `id`, `version`, `sha256`"),
    record_case<FetchRequest>("two keys listed with or", R"({"url": "u", "Accept": "a"})",
                              "unknown field `Accept`, expected `url` or `accept`"),
    record_case<MediaPath>("one key listed alone", R"({"paths": "p"})", "unknown field `paths`, expected `path`"),
    record_case<ShareRequest>("a text is not a record", R"("x")",
                              R"(invalid type: string "x", expected struct ShareRequest)"),
    record_case<ShareRequest>("a number is not a record", "1.5",
                              "invalid type: floating point `1.5`, expected struct ShareRequest"),
    record_case<ShareRequest>("null is not a record", "null", "invalid type: null, expected struct ShareRequest"),
    record_case<ReleasePin>("array form", R"(["a", "1", "ff"])", R"({"id":"a","version":"1","sha256":"ff"})"),
    record_case<ReleasePin>("array too short", R"(["a", "1"])",
                            "invalid length 2, expected struct ReleasePin with 3 elements"),
    record_case<MediaPath>("one-field array too short", "[]", "invalid length 0, expected struct MediaPath with 1 element"),
    record_case<ShareRequest>("defaulted leading fields are skipped", "[]",
                              "invalid length 2, expected struct ShareRequest with 5 elements"),
    record_case<ShareRequest>("an optional field is still a required element", R"([true, false, ["p"]])",
                              "invalid length 3, expected struct ShareRequest with 5 elements"),
    record_case<ShareRequest>("optional elements may be null", R"([true, false, ["p"], null, null])",
                              R"({"allowUpload":true,"readOnly":false,"paths":["p"],"address":null,"pin":null})"),
    record_case<Settings>("trailing defaulted elements take defaults", R"(["n", "k", false, 1, null])",
                          R"({"name":"n","nickname":"k","enabled":false,"retries":1,"tags":[]})"),
    record_case<Settings>("an optional field after defaulted ones is still required", R"(["n", "k"])",
                          "invalid length 4, expected struct Settings with 6 elements"),
    record_case<Settings>("an element is read by its field's kind", R"(["n", null, 1])",
                          "invalid type: integer `1`, expected a boolean"),
};

// The lengths in the array errors count the position reached, including defaulted fields that were
// passed over, not the elements present. An empty array for ShareRequest passes its two defaulted
// leading fields and stops at the required third, giving length 2. For Settings, `["n", "k"]`
// fills positions 0 and 1, defaults 2 and 3, and stops at the optional `comment`, giving length 4.
// A defaulted field may therefore be left off the end, but an optional one needs an element, which
// may be null.
TEST(Records, ReadFromValueAndTextAlike) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.from_value(c.input), c.expected);
    EXPECT_EQ(c.from_text(c.input), c.expected);
  }
}

// Surplus elements are reported differently by each reader: the value reader knows the whole
// length, 4, while the text reader only sees that something other than `]` follows the last field.
TEST(Records, ArrayTooLong) {
  constexpr std::string_view kFourElements = R"(["a", "1", "ff", "x"])";
  EXPECT_EQ(value_error<ReleasePin>(kFourElements), "invalid length 4, expected fewer elements in array");
  // Column 18 is the opening quote of "x", the first character after the comma and the space.
  EXPECT_EQ(text_error<ReleasePin>(kFourElements), "trailing characters at line 1 column 18");
  EXPECT_EQ(text_error<ReleasePin>(R"(["a", "1", "ff" , ])"), "trailing comma at line 1 column 19");
  EXPECT_EQ(text_error<ReleasePin>("[\"a\", \"1\", \"ff\",\n]"), "trailing comma at line 2 column 1");
}

// Both fields are wrong, so the error shows which one was read first. A parsed object holds its
// keys sorted, so `address` comes before `paths` however the text was written. The text reader
// meets the keys as they stand, so swapping them changes the error.
TEST(Records, FirstWrongKeyIsByteOrderFromValueAndTextOrderFromText) {
  constexpr std::string_view kPathsFirst = R"({"paths": 1, "address": 2})";
  constexpr std::string_view kAddressFirst = R"({"address": 2, "paths": 1})";
  constexpr std::string_view kAddressError = "invalid type: integer `2`, expected IPv4 address";
  constexpr std::string_view kPathsError = "invalid type: integer `1`, expected a sequence";
  EXPECT_EQ(read_from_value<ShareRequest>(kPathsFirst), kAddressError);
  EXPECT_EQ(read_from_value<ShareRequest>(kAddressFirst), kAddressError);
  EXPECT_EQ(read_from_text<ShareRequest>(kPathsFirst), kPathsError);
  EXPECT_EQ(read_from_text<ShareRequest>(kAddressFirst), kAddressError);
}

TEST(Records, DuplicateKeyFailsOnlyInText) {
  constexpr std::string_view kTwice = R"({"name": "a", "name": "b"})";
  // Column 20 is the closing quote of the second `name`: the repeat is refused as soon as the key
  // is read, before its value.
  EXPECT_EQ(text_error<Settings>(kTwice), "duplicate field `name` at line 1 column 20");
  // parse_value has already reduced the two entries to the last one, so the record reader sees a
  // single `name` and has nothing to refuse.
  EXPECT_EQ(from_value<Settings>(parse_value(kTwice)).name, "b");
  // An undeclared key may repeat: it is skipped each time.
  EXPECT_EQ(from_text<Settings>(R"({"x": 1, "name": "a", "x": 2})").name, "a");
}

TEST(Records, TextErrorsCarryWhereReadingStopped) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // A wrong scalar is reported at its last character: the string "3" ends at column 28. A wrong
  // container is reported before its opening bracket is taken: the `{` after `tags` is at column
  // 23, and the error says 22. A missing field is known only at the closing brace, so the position
  // is that of the brace, on whichever line it stands.
  const Case cases[] = {
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"{\"name\": \"n\", \"retries\": \"3\"}", "invalid type: string \"3\", expected u32 at line 1 column 28"},
      {"{\"name\": \"n\", \"tags\": {\"a\": 1}}", "invalid type: map, expected a sequence at line 1 column 22"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"nickname\": \"k\"\n}", "missing field `name` at line 2 column 1"},
      {"[]", "invalid length 0, expected struct Settings with 6 elements at line 1 column 2"},
      {"\"s\"", "invalid type: string \"s\", expected struct Settings at line 1 column 3"},
      {"{\"name\": \"n\"} x", "trailing characters at line 1 column 15"},
      {"{\"name\" \"n\"}", "expected `:` at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<Settings>(c.input), c.expected);
  }
  // Column 8 of the second line is the closing quote of `bogus`. The strict record refuses the key
  // without reading its value, and the missing `version` and `sha256` are not mentioned, since the
  // end of the object was not reached.
  EXPECT_EQ(text_error<ReleasePin>("{\"id\": \"a\",\n \"bogus\": 1}"),
            "unknown field `bogus`, expected one of `id`, `version`, `sha256` at line 2 column 8");
}

// A read into an existing record must be all or nothing: when it throws, the target still equals
// what it was before the call.
TEST(Records, FailedReadKeepsNothing) {
  // The 9 is neither the default 3 nor the 1 in the input, so both a partial write and a reset to
  // defaults would be noticed.
  Settings settings{.name = "kept", .retries = 9};
  const Value input = parse_value(R"({"name": "new", "retries": 1, "enabled": "no"})");
  ValueReader reader(input);
  // The codec is called directly because from_value returns a new record and so could not show
  // what happens to one that already holds data.
  EXPECT_THROW(Codec<Settings>::read(reader, settings), Error);
  EXPECT_EQ(settings, (Settings{.name = "kept", .retries = 9}));
}

TEST(Records, EveryKindRoundTripsThroughText) {
  // Several integer fields sit at the limit of their type, such as 255, 4294967295 and both signed
  // minimums, so a narrowing or a lost sign on the way through text would break the comparison.
  const AllKinds original{
      .small = 255,
      .port = 8080,
      .count = 4294967295U,
      .big = 18446744073709551615ULL,
      .bytes = 12,
      .offset = -2147483647 - 1,
      .stamp = -9223372036854775807LL - 1,
      .ratio = 0.1,
      .flag = true,
      .address = {{10, 0, 0, 1}},
      .color = Color::DarkBlue,
      .list = {1, 2},
      .map = {{"b", -1}, {"a", 2}},
      .pair = {"p", 3},
      .extra = Value::parse(R"({"k": [null, 1.5, "x"]})"),
      .nested = {.name = "n", .tags = {"t"}},
  };
  const std::string text = to_text(original);
  // Fields come out in declared order, while the entries of `map` come out with `a` before `b`
  // although they were given the other way round. The nested record leaves out its unset `comment`
  // but writes `nickname` as null.
  EXPECT_EQ(text,
            R"({"small":255,"port":8080,"count":4294967295,"big":18446744073709551615,"bytes":12,)"
            R"("offset":-2147483648,"stamp":-9223372036854775808,"ratio":0.1,"flag":true,)"
            R"("address":"10.0.0.1","color":"dark-blue","list":[1,2],"map":{"a":2,"b":-1},"pair":["p",3],)"
            R"("extra":{"k":[null,1.5,"x"]},)"
            R"("nested":{"name":"n","nickname":null,"enabled":true,"retries":3,"tags":["t"]}})");
  // The written text is read back along both routes, directly and through a parsed value, and both
  // must give a record equal to the original.
  EXPECT_EQ(from_text<AllKinds>(text), original);
  EXPECT_EQ(from_value<AllKinds>(parse_value(text)), original);
}

TEST(Records, NestedErrorsComeFromTheNestedRecord) {
  // The nested record's own rules apply: lenient inside, and its error text.
  EXPECT_EQ(read_from_text<std::vector<ReleasePin>>(R"([{"id": "a", "version": "1", "sha256": "f"}, {"id": 1}])"),
            "invalid type: integer `1`, expected a string");
  // The second element lacks its `name`. The message is the one a lone Settings would give, with
  // no index or path to say which element failed.
  EXPECT_EQ(read_from_value<std::vector<Settings>>(R"([{"name": "a"}, {}])"), "missing field `name`");
}

}  // namespace
}  // namespace tx::json::testing
