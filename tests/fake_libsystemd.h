#pragma once

// The script controls of the fake libsystemd (fake_libsystemd.cpp), looked up
// with dlsym in the same loaded copy that the loader under test gets when it
// dlopens the same path.

#include <dlfcn.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarnwick::test {

struct FakeSystemd {
  explicit FakeSystemd(const char* path) : handle(dlopen(path, RTLD_NOW)) {
    if (handle == nullptr) return;
    reset = Sym<void()>("fake_reset");
    log_calls = Sym<void(int)>("fake_log_calls");
    add_entry = Sym<void(size_t, const char* const*, const size_t*)>("fake_add_entry");
    fail = Sym<void(const char*, int)>("fake_fail");
    set_files = Sym<void(int, int)>("fake_set_files");
    set_previous = Sym<void(int)>("fake_set_previous");
    calls = Sym<const char*()>("fake_calls");
    matches = Sym<const char*()>("fake_matches");
    sought = Sym<const char*()>("fake_sought");
    sent = Sym<const char*()>("fake_sent");
  }
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;
  ~FakeSystemd() {
    if (handle != nullptr) dlclose(handle);
  }

  // Loaded, with every control found.
  bool ok() const {
    return handle != nullptr && reset && log_calls && add_entry && fail && set_files &&
           set_previous && calls && matches && sought && sent;
  }

  // Appends one entry made of these data fields ("NAME=value", any bytes).
  template <typename Fields>
  void Entry(const Fields& fields) {
    std::vector<const char*> data;
    std::vector<size_t> lengths;
    for (const auto& f : fields) {
      data.push_back(std::data(f));
      lengths.push_back(std::size(f));
    }
    add_entry(data.size(), data.data(), lengths.data());
  }
  void Entry(std::initializer_list<std::string_view> fields) {
    Entry<std::initializer_list<std::string_view>>(fields);
  }

  template <typename F>
  F* Sym(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }

  void* const handle;
  void (*reset)() = nullptr;
  void (*log_calls)(int) = nullptr;  // the call log costs nothing when off
  void (*add_entry)(size_t, const char* const*, const size_t*) = nullptr;
  void (*fail)(const char* function, int result) = nullptr;  // a negative result
  void (*set_files)(int runtime, int persistent) = nullptr;
  void (*set_previous)(int result) = nullptr;
  const char* (*calls)() = nullptr;    // names of the calls made, space-separated
  const char* (*matches)() = nullptr;  // matches added, space-separated; "+" for a disjunction
  const char* (*sought)() = nullptr;   // the cursor or time of the last seek to one
  const char* (*sent)() = nullptr;     // the last entry sent: each field and a line feed
};

}  // namespace tarnwick::test
