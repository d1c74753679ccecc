#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/monitor/rules/seen_sources.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::test {

// The state directory in memory: a saved position and the seen sources'
// text, with a failure to give on demand.
struct FakeState final : monitor::PositionStore, monitor::SeenStore {
  base::Status Load(std::optional<monitor::Position>* out) override {
    *out = position;
    return base::Status::OK();
  }
  base::Status Save(const monitor::Position& saved) override {
    position = saved;
    return base::Status::OK();
  }
  base::Status LoadSeen(std::string* text, bool* missing) override {
    *missing = !seen.has_value();
    *text = seen.value_or("");
    return load_error.empty() ? base::Status::OK() : base::Status::Error(load_error);
  }
  base::Status SaveSeen(std::string_view text) override {
    seen_saves.emplace_back(text);
    if (!save_error.empty()) return base::Status::Error(save_error);
    seen = std::string(text);
    return base::Status::OK();
  }

  std::optional<monitor::Position> position;
  std::optional<std::string> seen;  // nothing: no file
  std::string load_error, save_error;
  std::vector<std::string> seen_saves;  // the text of each save tried
};

}  // namespace tarnwick::test
