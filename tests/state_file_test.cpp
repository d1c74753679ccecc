/*
 * Checks that a journal position survives a save and a load, that a malformed file is refused, and
 * that a failed save tells its cause. Each test works in a temporary directory of its own, removed
 * afterwards.
 */
#include "internal/monitor/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace tarnwick::monitor {
namespace {

class StateFileTest : public testing::Test {
 protected:
  StateFileTest() {
    // A constructor cannot use ASSERT macros, which return from the function, so the failure is
    // only recorded.
    if (mkdtemp(dir_) == nullptr) ADD_FAILURE() << "mkdtemp";
  }
  ~StateFileTest() override {
    // Either file may be absent; unlink then fails without effect.
    unlink((std::string(dir_) + "/position").c_str());
    unlink((std::string(dir_) + "/position.new").c_str());
    rmdir(dir_);
  }
  std::string Path() const { return std::string(dir_) + "/position"; }
  void Write(const std::string& text) const { std::ofstream(Path()) << text; }

  // Must be a writable array: mkdtemp replaces the X's in place.
  char dir_[40] = "/tmp/tarnwick-state-test-XXXXXX";
};

TEST_F(StateFileTest, ASavedPositionLoadsAsItWasSaved) {
  StateFile file(dir_);
  std::optional<Position> loaded;
  // A missing file is a success without a value, unlike an empty file, which is an error.
  ASSERT_TRUE(file.Load(&loaded).ok());  // nothing saved yet
  EXPECT_FALSE(loaded.has_value());
  const Position saved{"s=5a;i=1f;b=9c;m=2b;t=61;x=77", 1'709'600'702'123'456, 8'123'456};
  ASSERT_TRUE(file.Save(saved).ok());
  // Both numbers are one higher than in the first save, so the load shows that the second replaced
  // it.
  ASSERT_TRUE(file.Save({saved.cursor, saved.realtime_usec + 1, saved.monotonic_usec + 1}).ok());
  // A new StateFile proves the position comes from disk, not from the object that saved it.
  ASSERT_TRUE(StateFile(dir_).Load(&loaded).ok());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->cursor, saved.cursor);
  EXPECT_EQ(loaded->realtime_usec, saved.realtime_usec + 1);
  EXPECT_EQ(loaded->monotonic_usec, saved.monotonic_usec + 1);
  EXPECT_NE(access((std::string(dir_) + "/position.new").c_str(), F_OK), 0);  // renamed away
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, AFileNotInTheFormIsAnError) {
  // Accepted is exactly cursor, realtime and monotonic, in that order, each line ended by a line
  // feed.
  static const char* const kCases[] = {
      "",
      "cursor=c\nrealtime=1\n",
      "cursor=c\nrealtime=1\nmonotonic=2",          // cut short
      "cursor=\nrealtime=1\nmonotonic=2\n",         // no cursor
      "cursor=c\nrealtime=x1\nmonotonic=2\n",       // not a number
      "cursor=c\nrealtime=1\nmonotonic=2\nmore\n",  // trailing text
      "realtime=1\ncursor=c\nmonotonic=2\n",        // out of order
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    Write(text);
    std::optional<Position> loaded;
    EXPECT_EQ(StateFile(dir_).Load(&loaded).message(), "not a saved position: " + Path());
    EXPECT_FALSE(loaded.has_value());
  }
}

TEST_F(StateFileTest, ADirectoryThatCannotBeWrittenFailsTheSaveWithItsCause) {
  // Constructing it on a directory that does not exist is fine; the error appears at Save, and
  // names position.new because that file is created first.
  StateFile file(std::string(dir_) + "/missing");
  EXPECT_EQ(
      file.Save({"c", 1, 2}).message(),
      "cannot create " + std::string(dir_) + "/missing/position.new: no such file or directory");
}

}  // namespace
}  // namespace tarnwick::monitor
