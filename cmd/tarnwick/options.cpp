/*
 * Parses the command line into an Options value and holds the help text. One pass over the
 * arguments records the flags and the directory; the action is chosen only after it, so a bad
 * argument is an error even when it follows --help. Errors are returned as a value with their
 * text, and nothing is printed here.
 */
#include "cmd/tarnwick/options.h"

#include <string_view>

namespace tarnwick {

const char kUsage[] =
    "Usage: tarnwick [--directory DIR]\n"
    "       tarnwick --check\n"
    "Follows the systemd journal for SSH logins the server accepted: a card for\n"
    "each on standard output, a summary line in the log, an alert for root.\n"
    "\n"
    "  -D, --directory DIR  follow the journal files in DIR instead (a collector's,\n"
    "                       such as /var/log/journal/remote), each host's on its own\n"
    "      --check          check the known sources as the daemon reads them\n"
    "                       ($CONFIGURATION_DIRECTORY/known-sources, else\n"
    "                       /etc/tarnwick/known-sources): each bad line as\n"
    "                       FILE:LINE: WHAT, exit 1; none, exit 0\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n";

namespace {

Options UsageError(std::string error) {
  Options options;
  options.action = Options::Action::kUsageError;
  options.error = std::move(error);
  return options;
}

}  // namespace

Options ParseOptions(std::span<const char* const> arguments) {
  Options options;
  bool help = false;
  bool version = false;
  bool check = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Set by every branch that reaches the end of the loop body, so the dereference there is
    // valid.
    std::optional<std::string_view> directory;
    if (argument == "-h" || argument == "--help") {
      help = true;
      continue;
    }
    if (argument == "--version") {
      version = true;
      continue;
    }
    if (argument == "--check") {
      check = true;
      continue;
    }
    if (argument == "--") {
      // No operands are accepted, so "--" may only come last; for "-- x" the error names x.
      if (i + 1 < arguments.size()) {
        return UsageError("unexpected argument '" + std::string(arguments[i + 1]) + "'");
      }
      break;
    }
    if (argument == "-D" || argument == "--directory") {
      if (i + 1 == arguments.size()) {
        return UsageError("option '" + std::string(argument) + "' requires an argument");
      }
      // Takes the next argument whatever it looks like: "-D --check" names a directory "--check"
      // and asks for no check.
      directory = arguments[++i];
    } else if (argument.starts_with("--directory=")) {
      directory = argument.substr(std::string_view("--directory=").size());
    } else if (argument.starts_with("-D")) {
      // "-D/srv/logs" gives "/srv/logs"; a bare "-D" was handled above, so the rest is not empty
      // here.
      directory = argument.substr(2);
    } else if (argument.starts_with("-")) {
      return UsageError("unrecognized option '" + std::string(argument) + "'");
    } else {
      return UsageError("unexpected argument '" + std::string(argument) + "'");
    }
    // Reached by "--directory=" or an empty separate argument. When the option is repeated, the
    // last directory wins.
    if (directory->empty()) return UsageError("the directory must not be empty");
    options.directory = std::string(*directory);
  }
  // Help goes before version and version before check, whatever their order among the arguments.
  if (help) {
    options.action = Options::Action::kHelp;
  } else if (version) {
    options.action = Options::Action::kVersion;
  } else if (check) {
    options.action = Options::Action::kCheck;
  }
  return options;
}

}  // namespace tarnwick
