#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/monitor/rules/known_sources.h"

namespace tarnwick {

// The operator's known sources as a file, read and parsed with nothing said:
// what `tarnwick --check` prints, and what a reload looks at before it takes
// the file's rules in place of those in effect.
struct KnownSourcesCheck {
  // Not OK: the file could not be read (a directory, a FIFO, no right to
  // it, too large); it gives no rules.
  base::Status read = base::Status::OK();
  bool missing = false;                                  // no file: no rules, and nothing wrong
  std::shared_ptr<const monitor::KnownSources> sources;  // never null
  std::vector<monitor::RuleProblem> problems;            // the lines that are no rule

  // Whether the file is in error: it cannot be read, or a line is no rule.
  bool faulty() const { return !read.ok() || !problems.empty(); }
};

// Reads the file at `path` as the daemon's start reads it (LoadKnownSources:
// a regular file, never through a link, at most 1 MiB) and parses it.
KnownSourcesCheck CheckKnownSources(const std::string& path);

// "<path>:<line>: <what>": a line that is no rule, and why.
std::string ProblemText(const std::string& path, const monitor::RuleProblem& problem);

// What `tarnwick --check` says of the file at `path`, each line ending in a
// line feed: when it is in error, each line that is no rule as ProblemText
// (or why it cannot be read) in `*errors`, and status 1; else how many
// rules it holds ("<path>: <n> rules", "<path>: no such file, no rules") in
// `*out`, and status 0.
int ReportCheck(const std::string& path, std::string* out, std::string* errors);

}  // namespace tarnwick
