#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace tarnwick::base {

// Builds the text form of a record reference: "&{Name:value Name:value}".
// Values go in as their bytes, with no quotes or escapes; an empty text leaves
// the name and colon alone. Appends to a caller's string so that a log line can
// embed the form without a copy.
class RecordText {
 public:
  explicit RecordText(std::string* out) : out_(out) { out_->append("&{"); }

  RecordText& Text(std::string_view name, std::string_view value);
  RecordText& Bool(std::string_view name, bool value);
  RecordText& Time(std::string_view name, const TimePoint& value);
  void Close() { out_->push_back('}'); }

 private:
  void Name(std::string_view name);

  std::string* const out_;
  bool first_ = true;
};

}  // namespace tarnwick::base
