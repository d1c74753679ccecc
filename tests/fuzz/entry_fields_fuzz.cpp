// libFuzzer target: the journal reader's entry field map, read through the real
// loader and reader from the fake libsystemd, held to a plain model of the
// rules: every data field splits at its first "=", the field enumerated last
// wins for a name, and a field without "=" fails the whole read with "failed to
// parse field".
//
// Input: the first byte is a separator, the rest is split at every separator
// byte into the data fields of one entry (an empty input is an entry with no
// fields). Every input is read as two entries into the same Entry: the fields
// as given, then the first half of them in reverse order, so that storage
// reused from the first read must not show through in the second.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/journal/library.h"
#include "internal/journal/reader.h"
#include "tests/fake_libsystemd.h"
#include "tests/printable.h"

namespace {

using tarnwick::base::Status;
using tarnwick::journal::Entry;
using tarnwick::journal::JournalSource;
using tarnwick::journal::Library;
using tarnwick::journal::OpenJournal;
using tarnwick::journal::Reader;

using tarnwick::test::Quoted;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "entry fields: %s\n", why.c_str());
  __builtin_trap();
}

// The fake's script controls and one reader over it, kept for the whole run.
struct Journal {
  Journal() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the fuzzer runs one thread
    if (!fake.ok()) Fail(std::string("cannot load the fake libsystemd: ") + dlerror());
    fake.reset();
    fake.log_calls(0);
    if (const Status s = OpenJournal(library, JournalSource::Local(), &reader); !s.ok()) {
      Fail("open: " + s.message());
    }
  }

  void Script(const std::vector<std::string_view>& fields) { fake.Entry(fields); }

  tarnwick::test::FakeSystemd fake{FAKE_SYSTEMD};
  Library library{{FAKE_SYSTEMD}};
  std::unique_ptr<Reader> reader;
};

// What a read of `fields` must give: no map at all (a field lacks "="), or
// the name -> value map with the last field of each name.
std::optional<std::map<std::string, std::string>> Model(
    const std::vector<std::string_view>& fields) {
  std::map<std::string, std::string> map;
  for (const std::string_view f : fields) {
    const size_t equals = f.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    map[std::string(f.substr(0, equals))] = std::string(f.substr(equals + 1));
  }
  return map;
}

void Check(Journal& journal, Entry& entry, const std::vector<std::string_view>& fields,
           long position) {
  const std::string which = "entry " + std::to_string(position);
  bool advanced = false;
  if (const Status s = journal.reader->Next(&advanced); !s.ok())
    Fail(which + ": next: " + s.message());
  if (!advanced) Fail(which + ": next did not advance");

  const Status s = journal.reader->ReadEntry(&entry);
  const auto model = Model(fields);
  if (!model) {
    if (s.ok()) Fail(which + ": a field without \"=\" was accepted");
    if (s.message() != "failed to parse field") Fail(which + ": wrong failure: " + s.message());
    return;
  }
  if (!s.ok()) Fail(which + ": read failed: " + s.message());
  if (entry.realtime_usec != 1000 + static_cast<uint64_t>(position) ||
      entry.monotonic_usec != 2000 + static_cast<uint64_t>(position) ||
      entry.cursor != "s=fake;i=" + std::to_string(position)) {
    Fail(which + ": timestamps or cursor not those the journal gave");
  }

  // Every name the entry has, and names near some of them that it may well
  // lack (a Find costs a pass over the fields, so not near all of them).
  std::vector<std::string> probes = {"", "MESSAGE", "_HOSTNAME"};
  size_t near = 0;
  for (const auto& [name, value] : *model) {
    probes.push_back(name);
    if (++near > 16) continue;
    probes.push_back(name + "=");  // never a name: names end before the first "="
    probes.push_back(name + '\0');
    probes.push_back(name + value);
    if (!name.empty()) {
      probes.push_back(name.substr(0, name.size() - 1));
      probes.push_back(name.substr(1));
      probes.push_back(std::string(1, static_cast<char>(name[0] ^ 0x20)) + name.substr(1));
    }
  }
  for (const std::string& probe : probes) {
    const std::optional<std::string_view> found = entry.fields.Find(probe);
    const auto it = model->find(probe);
    if (it == model->end()) {
      if (found) {
        Fail(which + ": absent name " + Quoted(probe) + " found with value " + Quoted(*found));
      }
    } else if (!found) {
      Fail(which + ": name " + Quoted(probe) + " not found");
    } else if (*found != it->second) {
      Fail(which + ": name " + Quoted(probe) + " has " + Quoted(*found) + ", expected " +
           Quoted(it->second));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Journal* const journal = new Journal();
  static Entry* const entry = new Entry();  // reused across inputs, as the follower does

  std::vector<std::string_view> fields;
  if (size > 0) {
    const char separator = static_cast<char>(data[0]);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (;;) {
      const size_t at = rest.find(separator);
      fields.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  const std::vector<std::string_view> again(fields.rend() - static_cast<long>(fields.size() / 2),
                                            fields.rend());

  journal->fake.reset();
  journal->fake.log_calls(0);
  journal->Script(fields);
  journal->Script(again);
  Check(*journal, *entry, fields, 0);
  Check(*journal, *entry, again, 1);
  bool advanced = true;
  if (const Status s = journal->reader->Next(&advanced); !s.ok() || advanced) {
    Fail("a third entry, or a failing next: " + s.message());
  }
  return 0;
}
