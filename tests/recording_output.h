#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::test {

// An output that keeps every line it is given, for tests to read back.
// Any thread may write to it.
class RecordingOutput final : public monitor::Output {
 public:
  struct Recorded {
    monitor::LineKind kind;
    std::string text;
    std::vector<std::string> card;
    const monitor::SSHLoginEvent* event;
    std::optional<monitor::Alert> alert;
    std::optional<journal::TimeSpan> missed;
    std::optional<uint64_t> saved_usec;
    // The line's values (FieldsOf), by name: kept, unlike `event`, which
    // may be gone once the line is written.
    std::map<std::string, std::string> fields;
  };

  void Write(const monitor::Line& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({line.kind,
                      std::string(line.text),
                      std::vector<std::string>(line.card.begin(), line.card.end()),
                      line.event,
                      line.alert != nullptr ? std::optional(*line.alert) : std::nullopt,
                      line.missed,
                      line.saved_usec,
                      {}});
    for (const monitor::LineField& field : monitor::FieldsOf(line)) {
      lines_.back().fields[std::string(field.name)] = field.value;
    }
  }
  [[noreturn]] void WriteFatal(const monitor::Line& /*line*/) override {
    ADD_FAILURE() << "fatal line";
    std::abort();
  }

  std::vector<Recorded> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // The texts of every line but the cards, each with a line feed as the
  // logger would end it.
  std::string Log() const {
    std::string log;
    for (const Recorded& r : Lines()) {
      if (r.kind == monitor::LineKind::kLoginCard) continue;
      log += r.text;
      if (r.text.empty() || r.text.back() != '\n') log += '\n';
    }
    return log;
  }

  // Every card's lines, one after another.
  std::vector<std::string> CardLines() const {
    std::vector<std::string> card;
    for (const Recorded& r : Lines()) card.insert(card.end(), r.card.begin(), r.card.end());
    return card;
  }
  std::string Card() const {
    std::string card;
    for (const std::string& line : CardLines()) card += line;
    return card;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> lines_;  // guarded by mu_
};

}  // namespace tarnwick::test
