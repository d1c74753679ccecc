#pragma once

#include <string>

#include "internal/monitor/rules/known_sources.h"

namespace tarnwick {

// "<path>:<line>: <what>": a line that is no rule, and why.
std::string ProblemText(const std::string& path, const monitor::RuleProblem& problem);

// What `tarnwick --check` says of the file at `path` (monitor::
// ReadKnownSources, as the daemon reads it), each line ending in a line
// feed: when it is in error, each line that is no rule as ProblemText (or why
// it cannot be read, or that it changed while it was read) in `*errors`, and
// status 1; else how many
// rules it holds ("<path>: <n> rules", "<path>: no such file, no rules") in
// `*out`, and status 0.
int ReportCheck(const std::string& path, std::string* out, std::string* errors);

}  // namespace tarnwick
