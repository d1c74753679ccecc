#pragma once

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

  void Set(std::string_view name, std::string_view value) {
    if (count_ == fields_.size()) fields_.emplace_back();
    Field& field = fields_[count_++];
    field.name.assign(name);
    field.value.assign(value);
  }

  // The value of `name`, or nullptr when the entry has no such field.
  const std::string* Find(std::string_view name) const {
    for (size_t i = count_; i > 0; --i) {
      if (fields_[i - 1].name == name) return &fields_[i - 1].value;
    }
    return nullptr;
  }

 private:
  struct Field {
    std::string name;
    std::string value;
  };
  std::vector<Field> fields_;
  size_t count_ = 0;  // fields_[0, count_) belong to the current entry
};

}  // namespace tarnwick::journal
