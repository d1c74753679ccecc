#include "cmd/tarnwick/check.h"

namespace tarnwick {

std::string ProblemText(const std::string& path, const monitor::RuleProblem& problem) {
  return path + ":" + std::to_string(problem.line) + ": " + problem.what;
}

int ReportCheck(const std::string& path, std::string* out, std::string* errors) {
  const monitor::KnownSourcesFile check = monitor::ReadKnownSources(path);
  if (!check.read.ok()) {
    *errors += check.read.message() + "\n";
    return 1;
  }
  if (check.changed) {
    *errors += "changed while it was read: " + path + "\n";
    return 1;
  }
  for (const monitor::RuleProblem& problem : check.problems) {
    *errors += ProblemText(path, problem) + "\n";
  }
  if (check.faulty()) return 1;
  if (check.missing) {
    *out += path + ": no such file, no rules\n";
  } else {
    const size_t rules = check.sources->size();
    *out += path + ": " + std::to_string(rules) + (rules == 1 ? " rule\n" : " rules\n");
  }
  return 0;
}

}  // namespace tarnwick
