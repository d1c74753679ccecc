#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The outcome of an operation that can fail. A failure carries one message;
// callers that pass it on put their own context in front ("context: cause").
class Status {
 public:
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // "context: message". Only meaningful on a failure.
  Status Wrap(std::string_view context) const;

 private:
  Status() = default;
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace tarnwick
