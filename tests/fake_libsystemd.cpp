// A stand-in for libsystemd's sd-journal functions, loaded by the journal
// tests through the real loader (dlopen/dlsym). Its answers are scripted with
// the fake_* functions below, which the tests find with dlsym too.

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct State {
  std::vector<std::vector<std::string>> entries;
  long position = -1;  // index of the current entry
  size_t data_index = 0;
  std::map<std::string, int> failures;  // function name -> negative result
  int runtime_files = 1;
  int persistent_files = 0;
  int previous_result = 1;
  bool log_calls = true;
  std::string calls;    // names of the calls made, space-separated
  std::string matches;  // matches added, space-separated; "+" for a disjunction
  std::string sought;   // the cursor, or the time in decimal, of the last seek to one
  std::string sent;     // the fields of the last entry sent, each followed by a line feed
};

State& S() {
  static State* state = new State();
  return *state;
}

struct sd_journal_fake {
  int unused;
};
sd_journal_fake the_journal;

// Records the call; a scripted failure of `name` is its result, else 0.
int Call(const char* name) {
  if (S().log_calls) {
    S().calls += name;
    S().calls += ' ';
  }
  if (S().failures.empty()) return 0;
  const auto it = S().failures.find(name);
  return it == S().failures.end() ? 0 : it->second;
}

}  // namespace

extern "C" {

typedef struct sd_journal sd_journal;
union sd_id128;

void fake_reset(void) { S() = State(); }

void fake_add_entry(size_t n, const char* const* data, const size_t* lengths) {
  std::vector<std::string> fields;
  for (size_t i = 0; i < n; ++i) fields.emplace_back(data[i], lengths[i]);
  S().entries.push_back(std::move(fields));
}

void fake_fail(const char* function, int result) { S().failures[function] = result; }
void fake_set_files(int runtime, int persistent) {
  S().runtime_files = runtime;
  S().persistent_files = persistent;
}
void fake_set_previous(int result) { S().previous_result = result; }
const char* fake_calls(void) { return S().calls.c_str(); }
// Benchmarks turn the call log off so that it costs nothing.
void fake_log_calls(int on) { S().log_calls = on != 0; }
const char* fake_matches(void) { return S().matches.c_str(); }
const char* fake_sought(void) { return S().sought.c_str(); }
const char* fake_sent(void) { return S().sent.c_str(); }

int sd_journal_open(sd_journal** ret, int flags) {
  if (int r = Call("open"); r < 0) return r;
  // Only the local machine's system journal is expected (local-only | system).
  if (flags != (1 | 4)) return -22;
  *ret = reinterpret_cast<sd_journal*>(&the_journal);
  return 0;
}
int sd_journal_open_files(sd_journal** ret, const char** paths, int flags) {
  if (int r = Call("open_files"); r < 0) return r;
  if (flags != 0 || paths == nullptr || paths[0] == nullptr) return -22;
  S().sought.clear();
  for (const char** p = paths; *p != nullptr; ++p) S().sought += std::string(*p) + " ";
  *ret = reinterpret_cast<sd_journal*>(&the_journal);
  return 0;
}
int sd_journal_get_fd(sd_journal*) {
  if (int r = Call("get_fd"); r < 0) return r;
  return 3;
}
int sd_journal_has_runtime_files(sd_journal*) {
  if (int r = Call("has_runtime_files"); r < 0) return r;
  return S().runtime_files;
}
int sd_journal_has_persistent_files(sd_journal*) {
  if (int r = Call("has_persistent_files"); r < 0) return r;
  return S().persistent_files;
}
int sd_journal_add_match(sd_journal*, const void* data, size_t size) {
  if (int r = Call("add_match"); r < 0) return r;
  S().matches.append(static_cast<const char*>(data), size);
  S().matches += ' ';
  return 0;
}
int sd_journal_add_disjunction(sd_journal*) {
  if (int r = Call("add_disjunction"); r < 0) return r;
  S().matches += "+ ";
  return 0;
}
int sd_journal_seek_tail(sd_journal*) { return Call("seek_tail"); }
int sd_journal_seek_head(sd_journal*) { return Call("seek_head"); }
int sd_journal_seek_cursor(sd_journal*, const char* cursor) {
  if (int r = Call("seek_cursor"); r < 0) return r;
  S().sought = cursor;
  return 0;
}
int sd_journal_seek_realtime_usec(sd_journal*, uint64_t usec) {
  if (int r = Call("seek_realtime_usec"); r < 0) return r;
  S().sought = std::to_string(usec);
  return 0;
}
int sd_journal_previous(sd_journal*) {
  if (int r = Call("previous"); r < 0) return r;
  return S().previous_result;
}
#ifndef FAKE_SYSTEMD_WITHOUT_NEXT
int sd_journal_next(sd_journal*) {
  if (int r = Call("next"); r < 0) return r;
  if (S().position + 1 >= static_cast<long>(S().entries.size())) return 0;
  ++S().position;
  S().data_index = 0;
  return 1;
}
#endif
int sd_journal_process(sd_journal*) { return Call("process"); }
int sd_journal_get_realtime_usec(sd_journal*, uint64_t* ret) {
  if (int r = Call("get_realtime_usec"); r < 0) return r;
  *ret = 1000 + static_cast<uint64_t>(S().position);
  return 0;
}
int sd_journal_get_monotonic_usec(sd_journal*, uint64_t* ret, union sd_id128* boot_id) {
  if (int r = Call("get_monotonic_usec"); r < 0) return r;
  *ret = 2000 + static_cast<uint64_t>(S().position);
  std::memset(boot_id, 0xab, 16);
  return 0;
}
int sd_journal_get_cursor(sd_journal*, char** cursor) {
  if (int r = Call("get_cursor"); r < 0) return r;
  *cursor = strdup(("s=fake;i=" + std::to_string(S().position)).c_str());
  return 0;
}
void sd_journal_restart_data(sd_journal*) {
  Call("restart_data");
  S().data_index = 0;
}
int sd_journal_enumerate_data(sd_journal*, const void** data, size_t* length) {
  if (int r = Call("enumerate_data"); r < 0) return r;
  const std::vector<std::string>& fields = S().entries.at(static_cast<size_t>(S().position));
  if (S().data_index >= fields.size()) return 0;
  const std::string& field = fields[S().data_index++];
  *data = field.data();
  *length = field.size();
  return 1;
}
void sd_journal_close(sd_journal*) { Call("close"); }
int sd_journal_sendv(const struct iovec* iov, int n) {
  if (const int r = Call("sendv"); r < 0) return r;
  S().sent.clear();
  for (int i = 0; i < n; ++i) {
    S().sent.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    S().sent += '\n';
  }
  return 0;
}

}  // extern "C"
