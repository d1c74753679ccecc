#pragma once

#include <optional>
#include <span>
#include <string>

namespace tarnwick {

// What the command line asks for.
struct Options {
  enum class Action {
    kRun,         // follow the journal
    kCheck,       // check the configuration as the daemon would read it, exit 0 or 1
    kHelp,        // print the usage to standard output, exit 0
    kVersion,     // print the version to standard output, exit 0
    kUsageError,  // print `error` and a hint to standard error, exit 2
  } action = Action::kRun;
  // --directory DIR: follow the journal files of DIR (a collector's), each
  // host's on its own; nothing: the local system journal.
  std::optional<std::string> directory;
  std::string error;  // for kUsageError: what was wrong
};

// Reads the arguments after the program's name: "-D DIR", "-DDIR",
// "--directory DIR" and "--directory=DIR" (the last given counts), "-h" and
// "--help", "--version", "--check", and "--" before nothing; help comes
// before the version, the version before the check. A directory beside
// "--check" is taken and changes nothing (the daemon reads the same
// configuration with or without one). Anything else, or a directory that is
// empty or missing, is a usage error.
Options ParseOptions(std::span<const char* const> arguments);

// The usage, ending in a line feed.
extern const char kUsage[];

}  // namespace tarnwick
