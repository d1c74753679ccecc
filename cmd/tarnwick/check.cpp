#include "cmd/tarnwick/check.h"

#include <fcntl.h>

#include "internal/monitor/state/safe_file.h"

namespace tarnwick {
namespace {

// The bound of LoadKnownSources: a larger file is not read.
constexpr size_t kLargestFile = 1 << 20;

}  // namespace

KnownSourcesCheck CheckKnownSources(const std::string& path) {
  KnownSourcesCheck check;
  std::string text;
  check.read = monitor::ReadRegularFile(AT_FDCWD, path.c_str(), path, /*follow=*/false,
                                        kLargestFile, &text, &check.missing);
  if (check.read.ok() && text.size() > kLargestFile) {
    check.read =
        base::Status::Error("larger than " + std::to_string(kLargestFile) + " bytes: " + path);
  }
  if (!check.read.ok()) text.clear();
  check.sources = monitor::KnownSources::Parse(path, text, &check.problems);
  return check;
}

std::string ProblemText(const std::string& path, const monitor::RuleProblem& problem) {
  return path + ":" + std::to_string(problem.line) + ": " + problem.what;
}

int ReportCheck(const std::string& path, std::string* out, std::string* errors) {
  const KnownSourcesCheck check = CheckKnownSources(path);
  if (!check.read.ok()) {
    *errors += check.read.message() + "\n";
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
