/*
 * Checks on real files how the store keeps positions and seen sources in one directory. Tests open
 * it through StateFile::Open, which also locks the directory, so one StateFile must be gone before
 * the next is opened. Results are read back both through the store and straight from the files,
 * since padding, modes and inodes do not show in what Load returns. Many cases put a link, a FIFO
 * or another file where the store's own belongs, and check that the store neither waits on it nor
 * writes through it.
 */
#include "internal/monitor/state/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace tarnwick::monitor {
namespace {

class StateFileTest : public testing::Test {
 protected:
  StateFileTest() {
    // ADD_FAILURE and not ASSERT, because a constructor cannot return early the way a fatal
    // assertion does.
    if (mkdtemp(dir_) == nullptr) ADD_FAILURE() << "mkdtemp";
  }
  ~StateFileTest() override {
    // rmdir below removes only an empty directory, so a file a test leaves behind must be named
    // here. Names that do not exist are passed over. The tests that use "hosts" clear it
    // themselves.
    for (const char* name :
         {"/position", "/position.new", "/elsewhere", "/seen-sources", "/seen-sources.new"}) {
      unlink((std::string(dir_) + name).c_str());
    }
    rmdir(dir_);
  }
  std::string Path(const char* name = "position") const { return std::string(dir_) + "/" + name; }
  // Truncates and rewrites the file under its name, so it goes through a link if one is there.
  void Write(const std::string& text) const { std::ofstream(Path()) << text; }
  std::string Read(const char* name) const {
    std::ostringstream text;
    // A missing file and an empty one both come out as "", so a test that must tell them apart
    // uses access() or stat().
    text << std::ifstream(Path(name)).rdbuf();
    return text.str();
  }
  std::unique_ptr<StateFile> OpenOrDie() const {
    std::unique_ptr<StateFile> file;
    // Starts as true so that the check below proves Open sets it to false, rather than leaving it
    // alone.
    bool held = true;
    const base::Status s = StateFile::Open(dir_, &file, &held);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_FALSE(held);
    return file;
  }

  // mkdtemp writes the directory's real name over the six X's, so this has to be a writable array
  // and not a pointer to a literal.
  char dir_[40] = "/tmp/tarnwick-state-test-XXXXXX";
};

TEST_F(StateFileTest, ASavedPositionLoadsAsItWasSaved) {
  std::optional<Position> loaded;
  {
    // Lives in a block of its own: its lock must be gone before the store is opened again below,
    // as a later run would open it.
    std::unique_ptr<StateFile> file = OpenOrDie();
    // Having no file yet is not an error. Load succeeds and leaves the position empty, which is
    // how a first start looks.
    ASSERT_TRUE(file->Load(&loaded).ok());  // nothing saved yet
    EXPECT_FALSE(loaded.has_value());
    const Position saved{"s=5a;i=1f;b=9c;m=2b;t=61;x=77", 1'709'600'702'123'456, 8'123'456};
    ASSERT_TRUE(file->Save(saved).ok());
    // Both times are one more than in the first save, so the load below, which expects ...457,
    // shows that the later save won.
    ASSERT_TRUE(file->Save({saved.cursor, saved.realtime_usec + 1, saved.monotonic_usec + 1}).ok());
  }
  ASSERT_TRUE(OpenOrDie()->Load(&loaded).ok());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->cursor, "s=5a;i=1f;b=9c;m=2b;t=61;x=77");
  EXPECT_EQ(loaded->realtime_usec, 1'709'600'702'123'457u);
  EXPECT_EQ(loaded->monotonic_usec, 8'123'457u);
  EXPECT_NE(access(Path("position.new").c_str(), F_OK), 0);  // renamed away
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, AFileNotInTheFormIsAnError) {
  // All but the last two come from a position that is incomplete or has a bad value; those two
  // hold valid lines, but with extra text after them or in another order.
  static const char* const kCases[] = {
      "",
      "cursor=c\nrealtime=1\n",
      "cursor=c\nrealtime=1\nmonotonic=2",          // cut short
      "cursor=\nrealtime=1\nmonotonic=2\n",         // no cursor
      "cursor=c\nrealtime=x1\nmonotonic=2\n",       // not a number
      "cursor=c\nrealtime=1\nmonotonic=2\nmore\n",  // trailing text
      "realtime=1\ncursor=c\nmonotonic=2\n",        // out of order
  };
  std::unique_ptr<StateFile> file = OpenOrDie();
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    Write(text);
    std::optional<Position> loaded;
    // The error names the file. Comparing the message also tells a refused form from a file that
    // could not be opened.
    EXPECT_EQ(file->Load(&loaded).message(), "not a saved position: " + Path());
    EXPECT_FALSE(loaded.has_value());
  }
  // Nor is a position its own Load would refuse ever written.
  EXPECT_EQ(file->Save({"", 1, 2}).message(), "not a position to save: ");
  // The file still holds the last case's text, so the refused save did not touch it.
  EXPECT_EQ(Read("position"), kCases[std::size(kCases) - 1]);
}

TEST_F(StateFileTest, NeitherALinkNorAFifoIsReadOrWrittenThrough) {
  const Position saved{"s=1", 10, 20};
  const std::string outside = Path("elsewhere");
  const struct {
    const char* what;
    const char* name;  // in the directory
    bool fifo;         // else a link to `outside`
    // Empty where only the temporary name is taken: Load then succeeds and finds no position.
    std::string load_error;
  } kCases[] = {
      {"a FIFO for the position: no read that waits", "position", true,
       "not a regular file: " + Path()},
      {"a link for the position: not followed", "position", false,
       "cannot open " + Path() + ": too many levels of symbolic links"},
      {"a FIFO under the temporary name: no write that waits", "position.new", true, ""},
      {"a link under the temporary name: not written through", "position.new", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The round before ended with a save, so a regular file stands under this name; mkfifo and
    // symlink fail on a name in use.
    unlink(Path().c_str());
    unlink(Path("position.new").c_str());
    std::ofstream(outside) << "outside\n";
    if (c.fifo) {
      ASSERT_EQ(mkfifo(Path(c.name).c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(outside.c_str(), Path(c.name).c_str()), 0);
    }
    std::unique_ptr<StateFile> file = OpenOrDie();
    std::optional<Position> loaded;
    // Opening a FIFO to read normally waits for a writer, and there is none here. A store that
    // waited would hang the test at this line.
    EXPECT_EQ(file->Load(&loaded).message(), c.load_error);
    EXPECT_FALSE(loaded.has_value());
    // A save puts a regular file of its own in place, whatever was there.
    ASSERT_TRUE(file->Save(saved).ok());
    EXPECT_EQ(Read("elsewhere"), "outside\n");
    struct stat st;
    // lstat, because stat would follow a link left in place and report the regular file behind it.
    ASSERT_EQ(lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_TRUE(file->Load(&loaded).ok());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->cursor, saved.cursor);
  }
}

TEST_F(StateFileTest, TheSeenSourcesKeepTheSameRulesBesideThePosition) {
  std::unique_ptr<StateFile> file = OpenOrDie();
  // Not empty to begin with, so the check below shows that a missing file clears the text instead
  // of leaving old content in it.
  std::string text = "x";
  bool missing = false;
  ASSERT_TRUE(file->LoadSeen(&text, &missing).ok());
  EXPECT_TRUE(missing);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(file->SaveSeen("alice 192.0.2.0/24\n").ok());
  ASSERT_TRUE(file->LoadSeen(&text, &missing).ok());
  EXPECT_FALSE(missing);
  EXPECT_EQ(text, "alice 192.0.2.0/24\n");
  struct stat st;
  ASSERT_EQ(stat(Path("seen-sources").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link is neither read nor written through; a FIFO is not waited on.
  std::ofstream(Path("elsewhere")) << "outside\n";
  unlink(Path("seen-sources").c_str());
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("seen-sources").c_str()), 0);
  // The final name and the temporary one are both links to the same outside file, so the save
  // below has to get past both without writing to it.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("seen-sources.new").c_str()), 0);
  EXPECT_EQ(file->LoadSeen(&text, &missing).message(),
            "cannot open " + Path("seen-sources") + ": too many levels of symbolic links");
  ASSERT_TRUE(file->SaveSeen("bob ::/64\n").ok());
  EXPECT_EQ(Read("elsewhere"), "outside\n");
  EXPECT_EQ(Read("seen-sources"), "bob ::/64\n");
  unlink(Path("seen-sources").c_str());
  // With no writer at the other end, a load that waited would never return. The expected error
  // says the file's type was looked at instead.
  ASSERT_EQ(mkfifo(Path("seen-sources").c_str(), 0600), 0);
  EXPECT_EQ(file->LoadSeen(&text, &missing).message(),
            "not a regular file: " + Path("seen-sources"));
}

TEST_F(StateFileTest, TheSeenSourcesAreAddedToOnlyWhileTheyAreTheFileLastWrittenAsItWasLeft) {
  std::unique_ptr<StateFile> file = OpenOrDie();
  // A file of a run before may end in a line a kill cut short.
  std::ofstream(Path("seen-sources")) << "alice 192.0.2.0/2";
  EXPECT_EQ(file->AppendSeen("bob ::/64\n").message(),
            "not the file last written: " + Path("seen-sources"));
  EXPECT_EQ(Read("seen-sources"), "alice 192.0.2.0/2");
  // The whole save makes the file one the store knows, which is what allows the two additions
  // after it.
  ASSERT_TRUE(file->SaveSeen("alice 192.0.2.0/24\n").ok());
  ASSERT_TRUE(file->AppendSeen("bob ::/64\n").ok());
  ASSERT_TRUE(file->AppendSeen("carol ::/64\n").ok());
  EXPECT_EQ(Read("seen-sources"), "alice 192.0.2.0/24\nbob ::/64\ncarol ::/64\n");

  const std::string seen = Path("seen-sources");
  const std::string outside = Path("elsewhere");
  // These change the file behind the store's back in two ways: the first keeps the file but makes
  // it four bytes longer, the others put something else under its name. The FIFO's error is what
  // the system gives a writer that will not wait when nobody reads.
  const struct {
    const char* what;
    std::function<void()> put;  // in place of the file
    std::string error;
  } kCases[] = {
      {"written by another", [&] { std::ofstream(seen, std::ios::app) << "dave"; },
       "not the file last written: " + seen},
      {"a hard link to a file elsewhere",
       [&] { unlink(seen.c_str()), link(outside.c_str(), seen.c_str()); },
       "not the file last written: " + seen},
      {"a link", [&] { unlink(seen.c_str()), symlink(outside.c_str(), seen.c_str()); },
       "cannot open " + seen + ": too many levels of symbolic links"},
      {"a FIFO", [&] { unlink(seen.c_str()), mkfifo(seen.c_str(), 0600); },
       "cannot open " + seen + ": no such device or address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(seen.c_str());
    std::ofstream(outside) << "outside\n";
    // Puts the store back in the state where adding is allowed, so the refusal below comes from
    // put() and not from the round before.
    ASSERT_TRUE(file->SaveSeen("alice 192.0.2.0/24\n").ok());
    c.put();
    EXPECT_EQ(file->AppendSeen("bob ::/64\n").message(), c.error);
    EXPECT_EQ(Read("elsewhere"), "outside\n");
    // Nothing is added until the file is written whole again.
    unlink(seen.c_str());
    // The same bytes as the last whole save, but written by hand. Matching content does not bring
    // back the right to add; a new SaveSeen is needed.
    std::ofstream(seen) << "alice 192.0.2.0/24\n";
    EXPECT_FALSE(file->AppendSeen("bob ::/64\n").ok());
    EXPECT_EQ(Read("seen-sources"), "alice 192.0.2.0/24\n");
  }
}

TEST_F(StateFileTest, OneDaemonAtATimeHoldsTheDirectory) {
  std::unique_ptr<StateFile> first = OpenOrDie();
  std::unique_ptr<StateFile> second;
  bool held = false;
  // Both opens are in one process, so the lock has to belong to the open file, as flock's does. A
  // lock held per process, as with fcntl's F_SETLK, would not conflict with itself.
  EXPECT_EQ(StateFile::Open(dir_, &second, &held).message(),
            std::string(dir_) + ": held by another process");
  EXPECT_TRUE(held);
  EXPECT_EQ(second, nullptr);
  first.reset();  // its lock goes with it
  // OpenOrDie also checks that the directory is not reported as held, so a lock that outlived
  // `first` fails there.
  EXPECT_NE(OpenOrDie(), nullptr);
}

TEST_F(StateFileTest, LaterSavesWriteTheSameFileInPlaceWhileItIsStillThere) {
  std::unique_ptr<StateFile> file = OpenOrDie();
  // This text is 41 bytes long, the length the next, shorter save has to keep.
  ASSERT_TRUE(file->Save({"s=1;i=10", 10, 20}).ok());
  struct stat first;
  ASSERT_EQ(stat(Path().c_str(), &first), 0);
  // Shorter: padded with line feeds to the file's length, and loads as saved.
  ASSERT_TRUE(file->Save({"s=1;i=9", 1, 2}).ok());
  struct stat second;
  ASSERT_EQ(stat(Path().c_str(), &second), 0);
  // The same inode means the file was written in place. A new file renamed over it would have
  // another.
  EXPECT_EQ(second.st_ino, first.st_ino);
  // The new text is 38 bytes, 16 + 12 + 13 having become 15 + 11 + 12, so three line feeds fill it
  // up to 41. Without them the end of the old text would remain after the new.
  EXPECT_EQ(Read("position"), "cursor=s=1;i=9\nrealtime=1\nmonotonic=2\n\n\n\n");
  std::optional<Position> loaded;
  // Load accepts the extra line feeds, though it refuses other text after the last line.
  ASSERT_TRUE(file->Load(&loaded).ok());
  EXPECT_EQ(loaded->cursor, "s=1;i=9");
  EXPECT_EQ(loaded->realtime_usec, 1u);
  // A link put in its place is replaced, not written through.
  unlink(Path().c_str());
  // The link points to a name that does not exist. A write through it would create that file,
  // which the access() check below would find.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path().c_str()), 0);
  ASSERT_TRUE(file->Save({"s=1;i=11", 3, 4}).ok());
  EXPECT_EQ(Read("position"), "cursor=s=1;i=11\nrealtime=3\nmonotonic=4\n");
  EXPECT_NE(access(Path("elsewhere").c_str(), F_OK), 0);
  // Nor is a hard link to a file elsewhere, a regular file as its own is.
  std::ofstream(Path("elsewhere")) << "outside\n";
  unlink(Path().c_str());
  // A hard link passes for a regular file and there is no link to follow, so the type alone does
  // not give it away. The store has to notice that this is not the file it wrote.
  ASSERT_EQ(link(Path("elsewhere").c_str(), Path().c_str()), 0);
  ASSERT_TRUE(file->Save({"s=1;i=12", 5, 6}).ok());
  EXPECT_EQ(Read("elsewhere"), "outside\n");
  // No padding this time: a new file was made, so there was no older, longer text to cover.
  EXPECT_EQ(Read("position"), "cursor=s=1;i=12\nrealtime=5\nmonotonic=6\n");
}

// How many of this process's descriptors are open on `path`.
int DescriptorsOn(const std::string& path) {
  int count = 0;
  // On Linux each entry here is a link to what the descriptor has open, so a file's path can be
  // compared with where the links lead.
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* e = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink ends its result with no zero byte, so the length it returns sets the end. The test
    // for n > 0 comes first because a failure is -1, which would become a huge size.
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == path) ++count;
  }
  closedir(fds);
  return count;
}

TEST_F(StateFileTest, SavesKeepTheFileOpenUntilTheStoreRestsAndNeverWriteOneNoLongerUnderItsName) {
  std::unique_ptr<StateFile> file = OpenOrDie();
  ASSERT_TRUE(file->Save({"s=1;i=1", 1, 1}).ok());
  ASSERT_TRUE(file->Save({"s=1;i=2", 2, 2}).ok());
  ASSERT_TRUE(file->Save({"s=1;i=3", 3, 3}).ok());
  // One after three saves: the descriptor is kept between them, and later saves do not add more.
  EXPECT_EQ(DescriptorsOn(Path()), 1);
  // The held file moved away: the save makes a new one under the name.
  ASSERT_EQ(rename(Path().c_str(), Path("elsewhere").c_str()), 0);
  // The store still holds the moved file open, so writing to the descriptor alone would succeed
  // but land in "elsewhere". The save must check that the name still leads to that file.
  ASSERT_TRUE(file->Save({"s=1;i=4", 4, 4}).ok());
  EXPECT_EQ(Read("elsewhere"), "cursor=s=1;i=3\nrealtime=3\nmonotonic=3\n");
  EXPECT_EQ(Read("position"), "cursor=s=1;i=4\nrealtime=4\nmonotonic=4\n");
  ASSERT_TRUE(file->Save({"s=1;i=5", 5, 5}).ok());
  EXPECT_EQ(DescriptorsOn(Path()), 1);
  // The system shows an open file under its present name, so a descriptor still held on the moved
  // file would be counted here.
  EXPECT_EQ(DescriptorsOn(Path("elsewhere")), 0);
  file->Rest();
  EXPECT_EQ(DescriptorsOn(Path()), 0);
  // A save after the rest opens it again, the same file.
  struct stat before;
  ASSERT_EQ(stat(Path().c_str(), &before), 0);
  ASSERT_TRUE(file->Save({"s=1;i=6", 6, 6}).ok());
  struct stat after;
  ASSERT_EQ(stat(Path().c_str(), &after), 0);
  // Rest only closes the file. The next save finds the same inode under the name and writes in
  // place, without making a new file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read("position"), "cursor=s=1;i=6\nrealtime=6\nmonotonic=6\n");
}

TEST_F(StateFileTest, EachHostHasAPositionOfItsOwnUnderHostsByTheSameRules) {
  {
    // The block ends the store and both host stores before the directory is opened again below.
    std::unique_ptr<StateFile> file = OpenOrDie();
    EXPECT_FALSE(file->KeptHosts());  // "hosts" is made, empty
    base::Status error = base::Status::OK();
    // A key is any text: "/" and ".." must not lead out of "hosts".
    const std::unique_ptr<PositionStore> a = file->HostStore("remote-192.0.2.1", &error);
    // The key is escaped into one file name: each / becomes %2F and the space %20, while the dots
    // stay. With no slash left, the .. at the start is only part of a name.
    const std::unique_ptr<PositionStore> b = file->HostStore("../x/remote-b c", &error);
    ASSERT_TRUE(a != nullptr && b != nullptr) << error.message();
    ASSERT_TRUE(a->Save({"s=1;i=1", 10, 20}).ok());
    ASSERT_TRUE(b->Save({"s=2;i=1", 30, 40}).ok());
    std::optional<Position> loaded;
    ASSERT_TRUE(b->Load(&loaded).ok());
    // b's own cursor and not a's, so the two stores do not share a file.
    EXPECT_EQ(loaded->cursor, "s=2;i=1");
  }
  EXPECT_EQ(Read("hosts/remote-192.0.2.1.position"), "cursor=s=1;i=1\nrealtime=10\nmonotonic=20\n");
  EXPECT_EQ(Read("hosts/..%2Fx%2Fremote-b%20c.position"),
            "cursor=s=2;i=1\nrealtime=30\nmonotonic=40\n");
  // True now, in a later opening, because "hosts" holds the positions saved before.
  EXPECT_TRUE(OpenOrDie()->KeptHosts());
  for (const char* name :
       {"hosts/remote-192.0.2.1.position", "hosts/..%2Fx%2Fremote-b%20c.position"})
    unlink(Path(name).c_str());
  rmdir(Path("hosts").c_str());
  // A link in place of "hosts" is refused, not followed.
  ASSERT_EQ(symlink("/tmp", Path("hosts").c_str()), 0);
  base::Status error = base::Status::OK();
  // No store is returned and the reason goes to `error`, so callers have to test the pointer
  // before they use it.
  EXPECT_EQ(OpenOrDie()->HostStore("a", &error), nullptr);
  EXPECT_EQ(error.message(), "cannot open " + Path("hosts") + ": not a directory");
  unlink(Path("hosts").c_str());
}

TEST_F(StateFileTest, AHostWhoseKeyIsTooLongForAFileNameStillKeepsAPlaceOfItsOwn) {
  // Some 90 bytes of a name not in ASCII escape to 270; two such keys share
  // their start.
  std::string long_key = "remote-";
  for (int i = 0; i < 30; ++i) long_key += "主";
  // The first key plus one more character, so a name made by just cutting the escaped key short
  // would be the same for both.
  const std::string other_key = long_key + "机";
  {
    std::unique_ptr<StateFile> file = OpenOrDie();
    base::Status error = base::Status::OK();
    const std::unique_ptr<PositionStore> a = file->HostStore(long_key, &error);
    const std::unique_ptr<PositionStore> b = file->HostStore(other_key, &error);
    ASSERT_TRUE(a != nullptr && b != nullptr) << error.message();
    ASSERT_TRUE(a->Save({"s=1;i=1", 10, 20}).ok());
    ASSERT_TRUE(a->Save({"s=1;i=2", 11, 21}).ok());  // in place, then
    ASSERT_TRUE(b->Save({"s=2;i=1", 30, 40}).ok());
    std::optional<Position> loaded;
    ASSERT_TRUE(a->Load(&loaded).ok());
    ASSERT_TRUE(loaded.has_value());
    // The second of a's two saves, unaffected by the save to b that followed it.
    EXPECT_EQ(loaded->cursor, "s=1;i=2");
    ASSERT_TRUE(b->Load(&loaded).ok());
    EXPECT_EQ(loaded->cursor, "s=2;i=1");
  }
  int files = 0;
  if (DIR* d = opendir(Path("hosts").c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // readdir also lists the directory itself and its parent, which are not files of the store.
      if (name == "." || name == "..") continue;
      ++files;
      // A file name may have 255 bytes. The 4 leave room for ".new", so the temporary name fits
      // too.
      EXPECT_LE(name.size() + 4, 255u) << name;
      EXPECT_TRUE(name.ends_with(".position")) << name;
      unlink((Path("hosts") + "/" + name).c_str());
    }
    closedir(d);
  }
  // One file per key: the two did not fall together, and no temporary file was left behind.
  EXPECT_EQ(files, 2);
  rmdir(Path("hosts").c_str());
}

TEST_F(StateFileTest, ADirectoryThatCannotBeOpenedIsAnError) {
  std::unique_ptr<StateFile> file;
  // True at first, so the check below shows that Open clears it: a directory that is missing must
  // not be taken for one held by another process.
  bool held = true;
  EXPECT_EQ(StateFile::Open(Path("missing"), &file, &held).message(),
            "cannot open " + Path("missing") + ": no such file or directory");
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace tarnwick::monitor
