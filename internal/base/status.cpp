/*
 * Puts context before a failure's message, so repeated wrapping reads outermost first.
 */
#include "internal/base/status.h"

namespace tarnwick::base {

Status Status::Wrap(std::string_view context) const {
  if (ok()) return *this;
  std::string text(context);
  text += ": ";
  text += message_;
  return Error(std::move(text));
}

}  // namespace tarnwick::base
