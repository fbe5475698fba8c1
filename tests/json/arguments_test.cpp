// Taking command arguments out of a call: presence rules, the bytes payload
// and the wrapper text the interface receives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "json/arguments.h"
#include "json/test_records.h"
#include "json/test_support.h"

namespace tx::json::testing {

// A call line read as the host reads it (arguments left as checked text)
// and as a whole (arguments read at once).
struct LineWithArgumentsText {
  // The tests set this as 4 and put it before args, so the arguments sit in the middle of a line
  // and not at its start.
  std::uint32_t id = 0;
  // Points into the line that was read and owns nothing, so that line must outlive it. It stays
  // empty when the line has no args key.
  std::string_view args;
};
struct LineWithArguments {
  std::uint32_t id = 0;
  Value args = Value::object();
};

}  // namespace tx::json::testing

// A specialization must be visible before the first read that needs it, and cannot be declared
// inside the testing namespace, hence the break between the two namespace blocks.
template <>
struct tx::json::RecordTraits<tx::json::testing::LineWithArgumentsText> {
  using R = tx::json::testing::LineWithArgumentsText;
  static constexpr std::string_view name = "LineWithArgumentsText";
  // The test lines carry a "window" key that no field here names, so unknown keys must not fail
  // the read.
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      defaulted<CheckedArgumentsTextCodec>("args", &R::args),
  };
};

template <>
struct tx::json::RecordTraits<tx::json::testing::LineWithArguments> {
  using R = tx::json::testing::LineWithArguments;
  static constexpr std::string_view name = "LineWithArguments";
  static constexpr bool strict = false;
  // Same keys as the text record and only another codec for args, so a difference between the two
  // reads comes down to that codec.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      defaulted<CallArgumentsCodec>("args", &R::args),
  };
};

namespace tx::json::testing {
namespace {

// Gives the message of the ArgumentError that `take` throws, or "<taken>", which matches no
// expected message, so a failure that does not happen shows up in the comparison. Other exceptions
// pass through and fail the test.
template <class Take>
std::string argument_error(Take&& take) {
  try {
    take();
  } catch (const ArgumentError& error) {
    return error.what();
  }
  return "<taken>";
}

class Arguments : public ::testing::Test {
 protected:
  // The result points at the fixture's body, so it must not outlive the fixture.
  CallArguments call(std::string_view command = "quick_server_start") const {
    return CallArguments{.command = command, .body = &body_};
  }

  // The values are picked for their failures: 300 fits a u32 but not a u8, "request" is an object
  // without `paths`, and "none" is present but null.
  Value body_ = parse_value(
      R"({"repoPath": "/r", "limit": 300, "request": {"allowUpload": true}, "none": null, "share": {"paths": ["/p"]}})");
};

TEST_F(Arguments, PresentArgumentsAreRead) {
  EXPECT_EQ(required_argument<std::string>(call(), "repoPath"), "/r");
  EXPECT_EQ(optional_argument<std::uint32_t>(call(), "limit"), 300U);
  EXPECT_EQ(required_argument<ShareRequest>(call(), "share").paths, std::vector<std::string>{"/p"});
}

TEST_F(Arguments, AbsentOrNullOptionalGivesNoValue) {
  EXPECT_EQ(optional_argument<std::string>(call(), "missing"), std::nullopt);
  EXPECT_EQ(optional_argument<std::string>(call(), "none"), std::nullopt);
}

// A required null is not a missing key: it goes to the reader of the wanted type, which takes it
// for a Value and refuses it for a string.
TEST_F(Arguments, RequiredNullIsReadByItsKind) {
  EXPECT_EQ(required_argument<Value>(call(), "none"), Value(nullptr));
  EXPECT_EQ(argument_error([&] { required_argument<std::string>(call(), "none"); }),
            "invalid args `none` for command `quick_server_start`: invalid type: null, expected a string");
}

TEST_F(Arguments, FailuresAreWrappedWithKeyAndCommand) {
  // The prefix names the argument and the command, the rest is the inner error: `paths` is missing
  // inside the object held by `request`.
  EXPECT_EQ(argument_error([&] { required_argument<ShareRequest>(call(), "request"); }),
            "invalid args `request` for command `quick_server_start`: missing field `paths`");
  // Optional excuses only an absent or null value; a present 300, above the u8 maximum of 255,
  // still throws.
  EXPECT_EQ(argument_error([&] { optional_argument<std::uint8_t>(call("list_dir"), "limit"); }),
            "invalid args `limit` for command `list_dir`: invalid value: integer `300`, expected u8");
  EXPECT_EQ(argument_error([&] { required_argument<std::string>(call("git_status"), "repo"); }),
            "invalid args `repo` for command `git_status`: command git_status missing required key repo");
}

TEST_F(Arguments, BodyThatIsNotAnObjectHoldsNoKeys) {
  // The element equals the key asked for, so a lookup that searched elements would be noticed.
  const Value array = parse_value(R"(["repoPath"])");
  const CallArguments no_object{.command = "git_status", .body = &array};
  const CallArguments no_body{.command = "git_status"};
  EXPECT_EQ(optional_argument<std::string>(no_object, "repoPath"), std::nullopt);
  EXPECT_EQ(argument_error([&] { required_argument<std::string>(no_body, "repoPath"); }),
            "invalid args `repoPath` for command `git_status`: command git_status missing required key repoPath");
}

TEST_F(Arguments, BytesPayloadFailsEveryArgumentOptionalOnesToo) {
  // The body still holds `repoPath`, so only the flag can cause these failures.
  const CallArguments bytes{.command = "write_file", .body = &body_, .bytes_payload = true};
  constexpr std::string_view kExpected =
      "invalid args `repoPath` for command `write_file`: command write_file expected a value for key "
      "repoPath but the IPC call used a bytes payload";
  EXPECT_EQ(argument_error([&] { required_argument<std::string>(bytes, "repoPath"); }), kExpected);
  EXPECT_EQ(argument_error([&] { optional_argument<std::string>(bytes, "repoPath"); }), kExpected);
}

// Lists of byte values are kept one byte an element and must read exactly as
// the plain list would, errors and their positions included.
TEST(CallArguments, ByteListsAreKeptPackedAndReadAsPlainLists) {
  struct Case {
    std::string_view content;
    bool packed;
  };
  // 255 is the largest element that packs and 256 the first that does not; 1.0 and 1e0 are whole
  // in value but not written as integers. The malformed lists fail both reads, so their `packed`
  // flag is not looked at.
  const Case cases[] = {
      {"[0, 1,255 ]", true},  {"[]", false},          {"[1,256]", false},       {R"([1,"x"])", false},
      {"[1,1.0]", false},     {"[1,-1]", false},      {"[1,[2]]", false},       {"[7,null]", false},
      {"[1,2,3]", true},      {"[1,2,]", false},      {"[01]", false},          {"[1 2]", false},
      {"[1,2", false},        {"[1e0]", false},       {R"("bytes")", false},   {R"({"a":1})", false},
  };
  // Turns a result or an error into one string, so two failures can be compared like two values.
  // `read` must return std::string, as both return types have to agree.
  const auto outcome = [](auto&& read) {
    try {
      return read();
    } catch (const ArgumentError& error) {
      return std::string(error.what());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string text = fmt::format(R"({{"path": "/p", "content": {}}})", c.content);
    const std::string plain_error = error_of([&] { parse_value(text); });
    const std::string packed_error = error_of([&] { from_text<Value, CallArgumentsCodec>(text); });
    EXPECT_EQ(packed_error, plain_error);
    // Malformed text has no value to compare, and reading it again below would throw out of the
    // test.
    if (plain_error != "<read>") continue;
    const Value plain = parse_value(text);
    const Value packed = from_text<Value, CallArgumentsCodec>(text);
    EXPECT_EQ(packed.at("content").is_binary(), c.packed);
    const CallArguments plain_call{.command = "write_binary_file", .body = &plain};
    const CallArguments packed_call{.command = "write_binary_file", .body = &packed};
    // The empty tag argument only carries T, letting the lambda be called without naming its
    // template argument.
    const auto read_both = [&]<class T>(std::type_identity<T>) {
      EXPECT_EQ(outcome([&] { return to_text(required_argument<T>(packed_call, "content")); }),
                outcome([&] { return to_text(required_argument<T>(plain_call, "content")); }));
    };
    read_both(std::type_identity<std::vector<std::uint8_t>>{});
    read_both(std::type_identity<std::vector<std::uint32_t>>{});
    // A pair holds two elements, so a list of three must be treated alike in both forms.
    read_both(std::type_identity<std::pair<std::uint8_t, std::uint8_t>>{});
    // No list is a string, so this compares how the two forms are described in the error.
    read_both(std::type_identity<std::string>{});
    read_both(std::type_identity<Value>{});
    // Reading the packed body as a Value must turn the bytes back into a plain list.
    EXPECT_EQ(from_value<Value>(packed), plain);
  }
}

// Arguments left as text are checked as reading them would check them, with
// the same errors at the same places, and read later into the same value.
TEST(CallArguments, ArgumentsLeftAsTextFailAndReadAsReadingThemAtOnce) {
  // The brackets balance, so nothing but the depth of 200 could make this fail.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string cases[] = {
      R"({"paths": ["/a", "/b"], "limit": 3})",
      R"({"content": [0, 1, 255], "name": "caf\u00e9"})",
      R"({"a": {"b": [true, null, -1, 2.5]}, "a": 7})",
      R"("just text")",
      "{}",
      "[1, 2",
      R"({"a": 01})",
      R"({"a": "\ud800"})",
      R"({"a": 1e999})",
      R"({"a" 1})",
      R"({"a": 1,})",
      "{\"a\": \"tab\there\"}",
      R"({"a": tru})",
      deep,
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args.substr(0, 40));
    // The spaces around the arguments must not end up in the text. An unclosed "[1, 2" runs on
    // into the "window" key, so its error lies beyond the arguments.
    const std::string line = fmt::format(R"({{"id": 4, "args":  {} , "window": "main"}})", args);
    const std::string error = error_of([&] { from_text<LineWithArguments>(line); });
    EXPECT_EQ(error_of([&] { from_text<LineWithArgumentsText>(line); }), error);
    if (error != "<read>") continue;
    // The record is a temporary, but the view stays usable because it refers to `line`.
    const auto text = from_text<LineWithArgumentsText>(line).args;
    EXPECT_EQ(text, args);
    // The offset is a pointer difference, valid only because the view lies within `line`: 19 here,
    // after `{"id": 4, "args":` and two spaces.
    const auto deferred = DeferredArguments::checked_text(
        line, static_cast<std::size_t>(text.data() - line.data()), text.size());
    const Value& value = deferred.value();
    EXPECT_EQ(value, from_text<LineWithArguments>(line).args);
    EXPECT_EQ(&deferred.value(), &value);  // read once, then kept
  }
  EXPECT_TRUE(from_text<LineWithArgumentsText>(R"({"id": 4})").args.empty());
}

}  // namespace
}  // namespace tx::json::testing
