// SharedJson: an optional JSON document whose copies share one immutable
// value, for large read-only documents held by records that are copied
// often (a skill's schemas travel with every copy of its definition).
// Reads like std::optional<Json>; assigning a new value replaces the shared
// one for this copy only. Safe to copy and read from several threads.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/json.h"

namespace kelvane {

class SharedJson {
 public:
  SharedJson() = default;
  SharedJson(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads as an optional
  SharedJson(Json value) : value_(std::make_shared<const Json>(std::move(value))) {}  // NOLINT: as above

  SharedJson& operator=(Json value) {
    value_ = std::make_shared<const Json>(std::move(value));
    return *this;
  }
  SharedJson& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The value; undefined when there is none (as std::optional's).
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }
  // The value; throws std::bad_optional_access when there is none.
  const Json& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const Json> value_;  // null: no value
};

}  // namespace kelvane
