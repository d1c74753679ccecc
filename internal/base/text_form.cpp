/*
 * Each value method writes the name and colon through Name, then the value, and returns the object
 * so that calls chain.
 */
#include "internal/base/text_form.h"

namespace tarnwick::base {

void RecordText::Name(std::string_view name) {
  // The first field follows the opening brace directly.
  if (!first_) out_->push_back(' ');
  first_ = false;
  out_->append(name);
  out_->push_back(':');
}

RecordText& RecordText::Text(std::string_view name, std::string_view value) {
  Name(name);
  out_->append(value);
  return *this;
}

RecordText& RecordText::Bool(std::string_view name, bool value) {
  Name(name);
  out_->append(value ? "true" : "false");
  return *this;
}

RecordText& RecordText::Time(std::string_view name, const TimePoint& value) {
  Name(name);
  AppendTimeText(out_, value);
  return *this;
}

}  // namespace tarnwick::base
