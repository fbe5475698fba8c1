// Runs one input through both reading paths and reports what came out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::json::testing {

// The message of a reading failure, or "<read>" when reading succeeded.
template <class Read>
std::string error_of(Read&& read) {
  try {
    read();
  } catch (const Error& error) {
    return error.what();
  }
  return "<read>";
}

template <class T, class C = Codec<T>>
std::string value_error(std::string_view text) {
  const Value value = parse_value(text);
  return error_of([&] { from_value<T, C>(value); });
}

template <class T, class C = Codec<T>>
std::string text_error(std::string_view text) {
  return error_of([&] { from_text<T, C>(text); });
}

// A text-reading error without its " at line {} column {}" suffix, which
// must be present.
inline std::string without_position(const std::string& message) {
  const std::size_t suffix = message.rfind(" at line ");
  if (suffix == std::string::npos) return "<no position in: " + message + ">";
  return message.substr(0, suffix);
}

// What reading `text` as T gives: the value written back as compact text, or
// the error text (without position when read from text).
template <class T>
std::string read_from_value(std::string_view text) {
  std::string result;
  const std::string error = error_of([&] { result = to_text(from_value<T>(parse_value(text))); });
  return error == "<read>" ? result : error;
}

template <class T>
std::string read_from_text(std::string_view text) {
  std::string result;
  const std::string error = error_of([&] { result = to_text(from_text<T>(text)); });
  return error == "<read>" ? result : without_position(error);
}

// One reading case run through both paths: from a parsed value and from text.
using ReadFn = std::string (*)(std::string_view);

struct ReadCase {
  const char* what;
  ReadFn from_value;
  ReadFn from_text;
  std::string input;
  std::string expected;  // the record written back, or the error text
};

template <class R>
ReadCase read_case(const char* what, std::string_view input, std::string_view expected) {
  return {what, &read_from_value<R>, &read_from_text<R>, std::string(input), std::string(expected)};
}

// Both paths must give the expected text.
inline void expect_alike(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.from_value(c.input), c.expected);
    EXPECT_EQ(c.from_text(c.input), c.expected);
  }
}

}  // namespace tx::json::testing
