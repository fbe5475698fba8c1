// Dismissed context suggestions read from the argument `dismissed`, and the
// microphone activity report.
#include "context/context_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/arguments.h"
#include "json/test_support.h"

namespace tx::context {
namespace {

using json::testing::read_from_text;
using json::testing::read_from_value;
using Dismissed = std::vector<DismissedContextSuggestion>;

TEST(ContextRecords, DismissedSuggestionReads) {
  struct Case {
    const char* what;
    std::string_view input;
    std::string_view expected;
  };
  // The written form follows declaration order (profile, context, action, target) whatever the
  // order of the input keys. In the array form the position alone decides the field, so "p"
  // becomes the profile.
  const Case cases[] = {
      {"object, undeclared key skipped",
       R"({"target":"t","action":"a","context":"c","profile":"p","score":0.5})",
       R"({"profile":"p","context":"c","action":"a","target":"t"})"},
      {"array form", R"(["p", "c", "a", "t"])",
       R"({"profile":"p","context":"c","action":"a","target":"t"})"},
      {"first missing key in declaration order", R"({"profile":"p","target":"t"})",
       "missing field `context`"},
      {"null is no text", R"({"profile":"p","context":null,"action":"a","target":"t"})",
       "invalid type: null, expected a string"},
      {"array too short", R"(["p", "c", "a"])",
       "invalid length 3, expected struct DismissedContextSuggestion with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ways of reading, from a parsed value and straight from text, have to give the same
    // result and the same error wording, so each row is checked twice against one expectation.
    EXPECT_EQ(read_from_value<DismissedContextSuggestion>(c.input), c.expected);
    EXPECT_EQ(read_from_text<DismissedContextSuggestion>(c.input), c.expected);
  }
  // Comparing the struct itself checks the fields without going through the writer, which could
  // hide two fields swapped in both directions.
  EXPECT_EQ(read_dismissed_context_suggestion(json::parse_value(R"(["p", "c", "a", "t"])")),
            (DismissedContextSuggestion{"p", "c", "a", "t"}));
  // The result is the zero-based position in declaration order: profile 0, context 1, action 2,
  // target 3. Names match by exact case, so "Target" is unknown.
  EXPECT_EQ(identify_context_action_field("target"), 3U);
  EXPECT_EQ(identify_context_action_field("Target"), std::nullopt);
}

// A missing or null `dismissed` means no list; a bad element fails the call.
TEST(ContextRecords, DismissedArgumentIsAnOptionalList) {
  const json::Value body =
      json::parse_value(R"({"none": null, "two": [["p","c","a","t"],)"
                        R"( {"profile":"q","context":"c","action":"a","target":"t"}],)"
                        R"( "bad": [{"profile":"p"}]})");
  // The call holds a pointer to the body, so the body must outlive it.
  const json::CallArguments call{.command = "get_context_suggestions", .body = &body};
  // This name is not a key of the body at all, while `none` below is present with the value null.
  // Both have to end as no list.
  EXPECT_EQ(json::optional_argument<Dismissed>(call, "dismissed"), std::nullopt);
  EXPECT_EQ(json::optional_argument<Dismissed>(call, "none"), std::nullopt);
  const std::optional<Dismissed> two = json::optional_argument<Dismissed>(call, "two");
  // Stops the test here if the list is absent, since the next line dereferences it.
  ASSERT_TRUE(two.has_value());
  // One list may mix both element forms: the first element is an array, the second an object.
  EXPECT_EQ(*two, (Dismissed{{"p", "c", "a", "t"}, {"q", "c", "a", "t"}}));
  // Caught by hand because the message matters as well as the type, which is all that EXPECT_THROW
  // would check.
  try {
    json::optional_argument<Dismissed>(call, "bad");
    ADD_FAILURE() << "a dismissed suggestion without its keys was read";
  } catch (const json::ArgumentError& error) {
    // The argument name and the command are put in front of the same text that a direct read
    // gives. `context` is named because it is the first key after the present `profile`.
    EXPECT_STREQ(
        error.what(),
        "invalid args `bad` for command `get_context_suggestions`: missing field `context`");
  }
}

TEST(ContextRecords, CallActivityWritesEveryKey) {
  std::string out;
  // The empty source list is written as [] and not left out.
  serialize_call_activity({.supported = true, .complete = false}, out);
  EXPECT_EQ(out, R"({"supported":true,"complete":false,"sources":[]})");
  // Emptied so that the next comparison sees its own reply alone.
  out.clear();
  // Neither flag is set here, yet both are expected as true: those are the defaults of the record.
  serialize_call_activity({.sources = {"browser", "teams"}}, out);
  EXPECT_EQ(out, R"({"supported":true,"complete":true,"sources":["browser","teams"]})");
}

}  // namespace
}  // namespace tx::context
