#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::journal {

// The fields of one journal entry, a map from field name to value (byte
// strings, any byte allowed). When a name comes twice, the value set last wins.
// Kept flat and reused from entry to entry, so that the follower's steady state
// allocates nothing: Clear keeps the storage of earlier entries for the next.
class EntryFields {
 public:
  void Clear() { count_ = 0; }

  // Adds a data field "NAME=value": the name is what comes before the first
  // "=", the value all that follows it. Returns false, adding nothing, when
  // the field holds no "=".
  bool Add(std::string_view data) {
    const size_t equals = data.find('=');
    if (equals == std::string_view::npos) return false;
    if (count_ == fields_.size()) fields_.emplace_back();
    Field& field = fields_[count_++];
    field.data.assign(data);
    field.equals = equals;
    return true;
  }

  // The value of `name`, or nothing when the entry has no such field.
  std::optional<std::string_view> Find(std::string_view name) const {
    for (size_t i = count_; i > 0; --i) {
      const Field& field = fields_[i - 1];
      const std::string_view data = field.data;
      if (data.substr(0, field.equals) == name) return data.substr(field.equals + 1);
    }
    return std::nullopt;
  }

 private:
  // One copy of the whole data field; name and value are its two parts.
  struct Field {
    std::string data;
    size_t equals = 0;
  };
  std::vector<Field> fields_;
  size_t count_ = 0;  // fields_[0, count_) belong to the current entry
};

}  // namespace tarnwick::journal
