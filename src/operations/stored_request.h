// A queued entry's prepared request as the queue keeps it: made once at the
// enqueue, then only read and handed out, so the claimed entry, every
// snapshot and the claim's reply share one value instead of copying a tree
// under the queue lock.
#pragma once

#include <memory>
#include <utility>

#include "json/json.h"

namespace tx::operations {

class StoredRequest {
 public:
  StoredRequest() : value_(std::make_shared<const json::Value>()) {}
  // Implicit: a request is given as the JSON value it is.
  StoredRequest(json::Value value)  // NOLINT(google-explicit-constructor)
      : value_(std::make_shared<const json::Value>(std::move(value))) {}

  const json::Value& value() const { return *value_; }

  friend bool operator==(const StoredRequest& left, const StoredRequest& right) {
    return left.value_ == right.value_ || *left.value_ == *right.value_;
  }

 private:
  std::shared_ptr<const json::Value> value_;
};

}  // namespace tx::operations

template <>
struct tx::json::Codec<tx::operations::StoredRequest> {
  static void read(Reader& reader, tx::operations::StoredRequest& out) { out = reader.read_value(); }
  static void write(Writer& writer, const tx::operations::StoredRequest& request) {
    writer.value(request.value());
  }
};
