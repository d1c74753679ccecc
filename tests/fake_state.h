#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/monitor/rules/seen_sources.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::test {

// The state directory in memory: a saved position and the seen sources'
// text, with a failure to give on demand. Lines are added only to a text
// that a save of this store made, as a file is.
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
    made = false;
    if (!save_error.empty()) return base::Status::Error(save_error);
    seen = std::string(text);
    made = true;
    return base::Status::OK();
  }
  base::Status AppendSeen(std::string_view lines) override {
    if (!made) return base::Status::Error("not the file last written");
    seen_appends.emplace_back(lines);
    *seen += lines;
    return base::Status::OK();
  }

  std::optional<monitor::Position> position;
  std::optional<std::string> seen;  // nothing: no file
  std::string load_error, save_error;
  bool made = false;                      // `seen` was saved whole by this store
  std::vector<std::string> seen_saves;    // the text of each whole save tried
  std::vector<std::string> seen_appends;  // the lines of each append made
};

}  // namespace tarnwick::test
