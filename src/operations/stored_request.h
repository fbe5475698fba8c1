// A queued entry's prepared request as the queue keeps it: one JSON document,
// made once at the enqueue, then only read and handed out, so the claimed
// entry, every snapshot and the claim's reply share it instead of copying it
// under the queue lock. It is held as compact text with every object's keys
// in byte order (the order the replies show): a thousand ten-source entries
// as value trees were tens of thousands of small allocations and megabytes
// of fresh pages, each written back to text for every reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace tx::operations {

class StoredRequest {
 public:
  StoredRequest() : text_(std::make_shared<const std::string>("null")) {}
  // Implicit: a request is given as the JSON value it is.
  StoredRequest(const json::Value& value)  // NOLINT(google-explicit-constructor)
      : text_(std::make_shared<const std::string>(text_of(value))) {}

  // Text whose objects already have their keys in byte order
  // (json::to_canonical_text).
  static StoredRequest from_canonical_text(std::string text) {
    StoredRequest request;
    request.text_ = std::make_shared<const std::string>(std::move(text));
    return request;
  }

  std::string_view text() const { return *text_; }
  json::Value value() const { return json::parse_value(*text_); }

  friend bool operator==(const StoredRequest& left, const StoredRequest& right) {
    return left.text_ == right.text_ || *left.text_ == *right.text_;
  }

 private:
  static std::string text_of(const json::Value& value) {
    std::string text;
    json::Writer(text).value(value);
    return text;
  }

  std::shared_ptr<const std::string> text_;
};

}  // namespace tx::operations

template <>
struct tx::json::Codec<tx::operations::StoredRequest> {
  static void read(Reader& reader, tx::operations::StoredRequest& out) { out = reader.read_value(); }
  static void write(Writer& writer, const tx::operations::StoredRequest& request) {
    if (writer.style() == json::Style::Compact) {
      writer.raw(request.text());
    } else {
      writer.value(request.value());
    }
  }
};
