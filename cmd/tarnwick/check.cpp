/*
 * Turns the outcome of reading a rule file into text and an exit status. Both checks hand the read
 * status and the bad lines to one shared error step, and describe the rules only when that step
 * had nothing to say. Text is appended to the caller's strings, which are not cleared first.
 */
#include "cmd/tarnwick/check.h"

#include <vector>

namespace tarnwick {

std::string ProblemText(const std::string& path, const monitor::RuleProblem& problem) {
  return path + ":" + std::to_string(problem.line) + ": " + problem.what;
}

namespace {

// Says in `*errors` why the file at `path` cannot be read, or each of its
// bad lines; whether it said anything.
bool ReportErrors(const std::string& path, const base::Status& read,
                  const std::vector<monitor::RuleProblem>& problems, std::string* errors) {
  if (!read.ok()) {
    *errors += read.message() + "\n";
    return true;
  }
  for (const monitor::RuleProblem& problem : problems) {
    *errors += ProblemText(path, problem) + "\n";
  }
  return !problems.empty();
}

}  // namespace

int ReportCheck(const std::string& path, std::string* out, std::string* errors) {
  const monitor::KnownSourcesFile check = monitor::ReadKnownSources(path);
  // Tested before the bad lines, since a problem found in a half-written file may be gone from the
  // finished one. A failed read goes on to ReportErrors, which gives its message.
  if (check.read.ok() && check.changed) {
    *errors += "changed while it was read: " + path + "\n";
    return 1;
  }
  if (ReportErrors(path, check.read, check.problems, errors)) return 1;
  if (check.missing) {
    *out += path + ": no such file, no rules\n";
  } else {
    const size_t rules = check.sources->size();
    *out += path + ": " + std::to_string(rules) + (rules == 1 ? " rule\n" : " rules\n");
  }
  return 0;
}

int ReportFailureRuleCheck(const std::string& path, std::string* out, std::string* errors) {
  const monitor::FailureRuleFile check = monitor::ReadFailureRuleFile(path);
  if (ReportErrors(path, check.read, check.problems, errors)) return 1;
  *out += path + ": ";
  // A missing file is no error: the settings the reader returned for it are still printed after
  // this note.
  if (check.missing) *out += "no such file, ";
  if (check.settings.off()) {
    *out += "off\n";
  } else {
    *out += "failures " + std::to_string(check.settings.failures) + ", window " +
            std::to_string(check.settings.window.count()) + "s\n";
  }
  return 0;
}

}  // namespace tarnwick
