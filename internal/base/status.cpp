#include "internal/base/status.h"

namespace tarnwick {

Status Status::Wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message_;
  return Error(std::move(text));
}

}  // namespace tarnwick
