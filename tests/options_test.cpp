/*
 * Checks how ParseOptions turns command-line arguments into an action plus either a directory or
 * an error text. One table holds the argument lists with their expected outcomes, and one loop
 * parses each list and compares. The lists begin with the first real argument, without the program
 * name.
 */
#include "cmd/tarnwick/options.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tarnwick {
namespace {

TEST(Options, EachFormOfTheDirectoryTheCheckAndEveryOtherArgument) {
  using Action = Options::Action;
  struct Case {
    std::vector<const char*> arguments;
    Action action;
    const char* directory;  // nullptr: none; for a usage error, the error
  };
  // The rows also fix how arguments combine. The last directory wins, so "-D /a --directory=/b"
  // gives "/b"; help or version overrides a check given before it; and parsing goes on after
  // --help, so a later "--bogus" is still a usage error.
  for (const Case& c : std::vector<Case>{
           {{}, Action::kRun, nullptr},
           {{"-D", "/r"}, Action::kRun, "/r"},
           {{"-D/r"}, Action::kRun, "/r"},
           {{"--directory", "/r"}, Action::kRun, "/r"},
           {{"--directory=/r"}, Action::kRun, "/r"},
           {{"-D", "/a", "--directory=/b"}, Action::kRun, "/b"},
           {{"-D", "/r", "--"}, Action::kRun, "/r"},
           {{"--help"}, Action::kHelp, nullptr},
           {{"-h", "--version"}, Action::kHelp, nullptr},
           {{"--version"}, Action::kVersion, nullptr},
           {{"--check"}, Action::kCheck, nullptr},
           {{"--check", "-D", "/r"}, Action::kCheck, "/r"},
           {{"--check", "--version"}, Action::kVersion, nullptr},
           {{"--check", "-h"}, Action::kHelp, nullptr},
           {{"--check=yes"}, Action::kUsageError, "unrecognized option '--check=yes'"},
           {{"--check", "/etc/tarnwick"},
            Action::kUsageError,
            "unexpected argument '/etc/tarnwick'"},
           {{"-D"}, Action::kUsageError, "option '-D' requires an argument"},
           {{"--directory="}, Action::kUsageError, "the directory must not be empty"},
           {{"--dir=/r"}, Action::kUsageError, "unrecognized option '--dir=/r'"},
           {{"-x"}, Action::kUsageError, "unrecognized option '-x'"},
           {{"/r"}, Action::kUsageError, "unexpected argument '/r'"},
           {{"--", "/r"}, Action::kUsageError, "unexpected argument '/r'"},
           {{"--help", "--bogus"}, Action::kUsageError, "unrecognized option '--bogus'"},
       }) {
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
    const Options options = ParseOptions(c.arguments);
    EXPECT_EQ(options.action, c.action) << shown;
    if (c.action == Action::kUsageError) {
      // Here the directory member holds the expected error text, and options.directory is left
      // unchecked.
      EXPECT_EQ(options.error, c.directory) << shown;
    } else if (c.directory == nullptr) {
      EXPECT_FALSE(options.directory) << shown;
    } else {
      // value_or turns a missing directory into an empty text, which fails the comparison instead
      // of reading an empty optional.
      EXPECT_EQ(options.directory.value_or(""), c.directory) << shown;
    }
  }
}

}  // namespace
}  // namespace tarnwick
