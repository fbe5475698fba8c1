// Runs one input through both reading paths and reports what came out.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tx::json::testing
