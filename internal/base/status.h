#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

// The outcome of an operation that can fail. A failure carries one message;
// callers that pass it on put their own context in front ("context: cause").
// A result that is dropped unread is a compile error under -Werror.
class [[nodiscard]] Status {
 public:
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // A failure reads "context: message"; success stays success, so that
  // `return s.Wrap(...)` never turns an OK into a failure.
  Status Wrap(std::string_view context) const;

 private:
  Status() = default;
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace tarnwick::base
