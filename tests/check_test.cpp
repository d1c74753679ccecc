/*
 * Runs a table of files through ReportCheck and compares its status and both texts, then reads the
 * same file with LoadKnownSources and ReadKnownSources to see that they agree. Each case makes its
 * file at one shared path, so the removal at the end of a round must leave that path free for the
 * next.
 */
#include "cmd/tarnwick/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/output/report.h"
#include "tests/recording_output.h"

namespace tarnwick {
namespace {

// What --check says of each kind of file, and that it judges the file as the
// daemon's start reads it: the same rules, and in error exactly when the
// start says a warning of it.
TEST(Check, EachFileAsTheDaemonsStartReadsIt) {
  char dir[] = "/tmp/tarnwick-check-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/known-sources";
  // Only builds a closure; the file is written when make runs. The content is copied because the
  // argument may be a temporary that is gone by then.
  const auto holding = [&path](const std::string& content) {
    return [&path, content] { std::ofstream(path) << content; };
  };
  // Blank lines count in the reported line numbers, hence P:4 for the fourth line. The oversized
  // file has 1048561 + 1 + 16 = 1048578 bytes, two over the limit.
  const struct {
    const char* what;
    std::function<void()> make;
    int status;
    std::string out;     // "P" stands for the path
    std::string errors;  // likewise
  } kFiles[] = {
      {"rules and comments", holding("# the bastion\nroot 192.0.2.10\n* 2001:db8::/32 # v6\n"), 0,
       "P: 2 rules\n", ""},
      {"one rule", holding("root 192.0.2.10"), 0, "P: 1 rule\n", ""},
      {"comments only", holding("# root 192.0.2.10\n\n"), 0, "P: 0 rules\n", ""},
      {"no file", [] {}, 0, "P: no such file, no rules\n", ""},
      {"lines that are no rule, among rules",
       holding("root 192.0.2.\nroot 192.0.2.10\n\n* nowhere x y\n"), 1, "",
       "P:1: not an address: 8 bytes\nP:4: expected USER SOURCE [KEY], found 4 words\n"},
      {"a link, never read through",
       [&path] {
         // The target holds a valid rule, so following the link would give status 0 and fail the
         // case.
         std::ofstream(path + ".real") << "root 192.0.2.10\n";
         // A failed ASSERT_EQ returns from this lambda only; the loop below goes on to its checks.
         ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
       },
       1, "", "cannot open P: too many levels of symbolic links\n"},
      {"a directory", [&path] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, 1, "",
       "not a regular file: P\n"},
      {"a FIFO, never waited on", [&path] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, 1, "",
       "not a regular file: P\n"},
      {"larger than 1 MiB", holding(std::string((1 << 20) - 15, '#') + "\nroot 192.0.2.10\n"), 1,
       "", "larger than 1048576 bytes: P\n"},
  };
  const auto shown = [&path](std::string text) {
    for (size_t at = 0; (at = text.find(path, at)) != std::string::npos;) {
      text.replace(at, path.size(), "P");
    }
    return text;
  };
  for (const auto& file : kFiles) {
    file.make();
    std::string out;
    std::string errors;
    EXPECT_EQ(ReportCheck(path, &out, &errors), file.status) << file.what;
    EXPECT_EQ(shown(out), file.out) << file.what;
    EXPECT_EQ(shown(errors), file.errors) << file.what;

    test::RecordingOutput output;
    monitor::Reporter reporter(&output);
    const size_t loaded = monitor::LoadKnownSources(path, reporter, nullptr)->size();
    const std::vector<test::RecordingOutput::Recorded> said = output.Lines();
    // Looks only at the kind of line, so the wording of a warning is not compared here.
    const bool warned = std::any_of(said.begin(), said.end(), [](const auto& line) {
      return line.kind == monitor::LineKind::kConfigWarning;
    });
    const monitor::KnownSourcesFile check = monitor::ReadKnownSources(path);
    EXPECT_EQ(check.sources->size(), loaded) << file.what;
    EXPECT_EQ(check.faulty(), warned) << file.what;

    // rmdir clears the directory case and unlink the others. Calls that do not fit the case fail,
    // and their results are ignored.
    rmdir(path.c_str());
    unlink(path.c_str());
    unlink((path + ".real").c_str());
  }
  rmdir(dir);
}

}  // namespace
}  // namespace tarnwick
