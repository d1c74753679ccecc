// Drives libsystemd's reader by hand, one command per line on stdin, to see
// where a reader stands after a tail seek. It loads libsystemd.so.0 the way
// the daemon does, so inside a chroot it measures that root's libsystemd.
//
//   tail_seek_probe MATCH...      then commands on stdin:
//   seek_tail | seek_head | next | previous | process | drain | quit
//
// Every command answers with one line: "<command> <result> [MESSAGE]";
// "drain" calls next until it returns 0 and answers once per entry it found,
// then "drain 0". The first line names the library that was loaded.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

struct sd_journal;
using OpenFn = int(sd_journal**, int);
using MatchFn = int(sd_journal*, const void*, size_t);
using MoveFn = int(sd_journal*);
using DataFn = int(sd_journal*, const char*, const void**, size_t*);

template <typename F>
F* Resolve(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "missing %s: %s\n", name, dlerror());
    std::exit(2);
  }
  return reinterpret_cast<F*>(sym);
}

}  // namespace

int main(int argc, char** argv) {
  void* lib = dlopen("libsystemd.so.0", RTLD_LAZY);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  link_map* map = nullptr;
  dlinfo(lib, RTLD_DI_LINKMAP, &map);
  std::printf("library %s\n", map != nullptr ? map->l_name : "?");

  auto open = Resolve<OpenFn>(lib, "sd_journal_open");
  auto add_match = Resolve<MatchFn>(lib, "sd_journal_add_match");
  auto get_data = Resolve<DataFn>(lib, "sd_journal_get_data");
  MoveFn* moves[] = {
      Resolve<MoveFn>(lib, "sd_journal_seek_tail"), Resolve<MoveFn>(lib, "sd_journal_seek_head"),
      Resolve<MoveFn>(lib, "sd_journal_next"),      Resolve<MoveFn>(lib, "sd_journal_previous"),
      Resolve<MoveFn>(lib, "sd_journal_process"),
  };
  const char* names[] = {"seek_tail", "seek_head", "next", "previous", "process"};

  sd_journal* j = nullptr;
  if (int r = open(&j, 1 /* SD_JOURNAL_LOCAL_ONLY */); r < 0) {
    std::fprintf(stderr, "sd_journal_open: %s\n", std::strerror(-r));
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (int r = add_match(j, argv[i], std::strlen(argv[i])); r < 0) {
      std::fprintf(stderr, "sd_journal_add_match %s: %s\n", argv[i], std::strerror(-r));
      return 2;
    }
  }
  auto message = [&]() -> std::string {
    const void* data;
    size_t size;
    if (get_data(j, "MESSAGE", &data, &size) < 0) return "-";
    return std::string(static_cast<const char*>(data) + 8, size - 8);  // past "MESSAGE="
  };
  std::fflush(stdout);

  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "drain") {
      int r;
      while ((r = moves[2](j)) > 0) std::printf("drain %d %s\n", r, message().c_str());
      std::printf("drain %d\n", r);
    } else {
      int index = -1;
      for (int i = 0; i < 5; ++i) {
        if (command == names[i]) index = i;
      }
      if (index < 0) {
        std::printf("%s unknown\n", command.c_str());
      } else {
        const int r = moves[index](j);
        const bool on_entry = r > 0 && (index == 2 || index == 3);
        std::printf("%s %d%s%s\n", command.c_str(), r, on_entry ? " " : "",
                    on_entry ? message().c_str() : "");
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
