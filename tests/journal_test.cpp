#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/journal/cursor.h"
#include "internal/journal/deleted_probe.h"
#include "internal/journal/library.h"
#include "internal/journal/process.h"
#include "internal/journal/reader.h"
#include "tests/fake_libsystemd.h"
#include "tests/truncated_mapping.h"

namespace tarnwick::journal {
namespace {

using namespace std::string_literals;

// The fake libsystemd, reset for each test.
struct Fake : test::FakeSystemd {
  // The dynamic loader keeps one copy of a shared object per process, so this load and the one
  // made by library_ from the same path reach the same state.
  Fake() : FakeSystemd(FAKE_SYSTEMD) {
    EXPECT_TRUE(ok()) << dlerror();
    reset();
  }
};

// fake_ is declared before library_, so it is built first and destroyed last.
class ReaderTest : public testing::Test {
 protected:
  // A gtest fatal assertion can stand only in a function that returns void, so a failed open is
  // recorded by EXPECT_TRUE and the reader is returned either way.
  std::unique_ptr<Reader> OpenOrDie() {
    std::unique_ptr<Reader> reader;
    const base::Status s = OpenJournal(library_, JournalSource::Local(), &reader);
    EXPECT_TRUE(s.ok()) << s.message();
    return reader;
  }

  Fake fake_;
  // The first candidate does not exist, so every open through library_ also has to pass over a
  // path that cannot be loaded.
  Library library_{{"/nonexistent/libsystemd.so.0", FAKE_SYSTEMD}};
};

// The sequence number is read as hex (1f is 31). The identity keeps b, m, t and x, each closed by
// a semicolon, and drops s and i, so the first two cases give one identity from two different
// numberings. A part that is absent or empty, as x or b is in the fourth and fifth cases, leaves
// no identity, while s is still reported. A number that is not hex, such as zz, gives no seqnum.
TEST(Cursor, PartsByNameAndTheEntrysIdentityWithoutTheWritersNumbers) {
  const struct {
    const char* text;
    std::optional<uint64_t> seqnum;
    const char* seqnum_id;
    const char* identity;  // "": none
  } kCases[] = {
      {"s=5a1;i=1f;b=9c;m=2b;t=61;x=77", 0x1f, "5a1", "b=9c;m=2b;t=61;x=77;"},
      // Another writer's copy (journal-remote's, a flush to persistent
      // storage): other numbers, the same entry.
      {"s=77;i=4;b=9c;m=2b;t=61;x=77", 4, "77", "b=9c;m=2b;t=61;x=77;"},
      {"b=9c;m=2b;t=61;x=77", std::nullopt, "", "b=9c;m=2b;t=61;x=77;"},
      {"s=5a1;i=zz;b=9c;m=2b;t=61", std::nullopt, "5a1", ""},  // no hash, no number
      {"s=5a1;i=;b=;m=2b;t=61;x=77", std::nullopt, "5a1", ""},
      {"", std::nullopt, "", ""},
      {"garbage;;=;b", std::nullopt, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Cursor cursor = Cursor::Parse(c.text);
    EXPECT_EQ(cursor.seqnum, c.seqnum);
    EXPECT_EQ(cursor.seqnum_id, c.seqnum_id);
    EXPECT_EQ(cursor.Identity(), c.identity);
  }
}

TEST(Library, NoCandidateLoadsAndALaterLoadTriesAgain) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/tarnwick-library-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string later = std::string(dir) + "/libsystemd.so.0";
  // The second candidate lies in a directory made a moment ago, so nothing can be there until the
  // symlink is created below.
  Library library({"/nonexistent/a.so", later});
  std::unique_ptr<Reader> reader;
  EXPECT_EQ(OpenJournal(library, JournalSource::Local(), &reader).message(),
            "unable to open a handle to the library");
  EXPECT_EQ(reader, nullptr);
  // Nothing of the failure is kept: once a candidate can be loaded, it is.
  ASSERT_EQ(symlink(FAKE_SYSTEMD, later.c_str()), 0);
  const SdJournalApi* api = nullptr;
  EXPECT_TRUE(library.Load(&api).ok());
  EXPECT_NE(api, nullptr);
  // The link goes first, because rmdir takes only an empty directory. Removing the name does not
  // unload the library.
  unlink(later.c_str());
  rmdir(dir);
}

TEST(Library, FirstLoadableCandidateWinsAndAMissingSymbolFailsTheOpenWithItsName) {
  // Declared first so that the full fake is loaded and reset even though the open below stops at
  // the partial one.
  Fake fake;
  // The partial copy comes before the full one, so it must be the one used.
  Library library({"/nonexistent/libsystemd.so", FAKE_SYSTEMD_PARTIAL, FAKE_SYSTEMD});
  std::unique_ptr<Reader> reader;
  const base::Status s = OpenJournal(library, JournalSource::Local(), &reader);
  EXPECT_TRUE(s.message().starts_with("error resolving symbol \"sd_journal_next\": "))
      << s.message();
  // The text after the colon comes from the dynamic loader and may name the object's path, so only
  // a fragment of it is looked for.
  EXPECT_NE(s.message().find("undefined symbol: sd_journal_next"), std::string::npos)
      << s.message();
  EXPECT_EQ(reader, nullptr);
  const SdJournalApi* api = nullptr;
  // Asking the library directly gives the same message as the open did, and api stays null: a
  // table with a missing symbol is not handed out.
  EXPECT_EQ(library.Load(&api).message(), s.message());
  EXPECT_EQ(api, nullptr);
}

// One readable file of either kind is enough: 1 and 0 or 0 and 1 succeed, while 0 and 0 fails
// although no library call reported an error. A negative return of -13 becomes the text for errno
// 13, whichever call made it.
TEST_F(ReaderTest, OpenChecksThatAJournalFileWasOpened) {
  static const struct {
    const char* fail;  // function made to fail with -13 (EACCES), or ""
    int runtime_files, persistent_files;
    const char* error;  // "" for success
  } kCases[] = {
      {"", 1, 0, ""},
      {"", 0, 1, ""},
      {"", 0, 0, "failed to open journal: no journal files are readable"},
      {"open", 1, 0, "failed to open journal: permission denied"},
      {"get_fd", 1, 0, "failed to open journal: permission denied"},
      {"has_runtime_files", 1, 0, "failed to open journal: permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    // Clears the failure, the file counts and the call log of the case before; without it a
    // scripted failure could reach the next open.
    fake_.reset();
    if (c.fail[0] != '\0') fake_.fail(c.fail, -13);
    fake_.set_files(c.runtime_files, c.persistent_files);
    std::unique_ptr<Reader> reader;
    const base::Status s = OpenJournal(library_, JournalSource::Local(), &reader);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(reader != nullptr, s.ok());
    // Copied before reader.reset(), because a successful reader closes its handle there and that
    // close must not be taken for one made by the open. When "open" itself fails there is no
    // handle, so no close is expected.
    const std::string calls = fake_.calls();
    // A handle that was opened is closed again on every failure.
    const bool opened = std::string(c.fail) != "open";
    EXPECT_EQ(calls.ends_with("close "), opened && !s.ok()) << calls;
    reader.reset();
  }
}

TEST_F(ReaderTest, MatchesAndTailSeek) {
  std::unique_ptr<Reader> reader = OpenOrDie();
  ASSERT_TRUE(reader->AddMatch("_TRANSPORT=syslog").ok());
  ASSERT_TRUE(reader->AddMatch("_UID=0").ok());
  ASSERT_TRUE(reader->AddDisjunction().ok());
  ASSERT_TRUE(reader->AddMatch("_TRANSPORT=driver").ok());
  // The fake logs a disjunction as "+". The result reads as syslog and UID 0 together, or else
  // driver.
  EXPECT_STREQ(fake_.matches(), "_TRANSPORT=syslog _UID=0 + _TRANSPORT=driver ");

  // Stands on the last matching entry when there is one, and tells where it
  // is; else at the head.
  fake_.Entry({"MESSAGE=one"});
  bool advanced = false;
  ASSERT_TRUE(reader->Next(&advanced).ok() && advanced);
  // Scripts the return value of previous: 1 means that it moved onto an entry, 0 that there is
  // none.
  fake_.set_previous(1);
  std::optional<Position> newest;
  ASSERT_TRUE(reader->SeekTail(&newest).ok());
  // Seeking to the tail places the handle after the last entry, not on it, so the step back has to
  // come before the times and the cursor can be read.
  EXPECT_TRUE(std::string(fake_.calls())
                  .ends_with("seek_tail previous get_realtime_usec get_monotonic_usec get_cursor "))
      << fake_.calls();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->cursor, "s=fake;i=0");
  EXPECT_EQ(newest->realtime_usec, 1000u);
  EXPECT_EQ(newest->monotonic_usec, 2000u);
  // With nothing to step back to, SeekTail goes to the head, so that the first matching entry to
  // arrive is the next one read.
  fake_.set_previous(0);
  ASSERT_TRUE(reader->SeekTail(&newest).ok());
  EXPECT_TRUE(std::string(fake_.calls()).ends_with("seek_tail previous seek_head "));
  // newest still held the position from the call above when it was passed in, so this also shows
  // that SeekTail clears it.
  EXPECT_FALSE(newest.has_value());

  // Gives SeekTail the one-argument form that the table's operations share; the position does not
  // matter where the call fails.
  const auto seek_tail = [](Reader& r) {
    std::optional<Position> ignored;
    return r.SeekTail(&ignored);
  };
  // The three calls inside SeekTail report under one message, so a caller learns that the seek
  // failed but not at which step. Errno 5 is EIO.
  const struct {
    const char* fail;
    std::function<base::Status(Reader&)> operation;
    const char* error;
  } kFailures[] = {
      {"seek_tail", seek_tail, "failed to seek to tail of journal: input/output error"},
      {"previous", seek_tail, "failed to seek to tail of journal: input/output error"},
      {"seek_head", seek_tail, "failed to seek to tail of journal: input/output error"},
      {"add_match", [](Reader& r) { return r.AddMatch("X=1"); },
       "failed to add match: input/output error"},
      {"add_disjunction", [](Reader& r) { return r.AddDisjunction(); },
       "failed to add disjunction: input/output error"},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.fail);
    fake_.fail(f.fail, -5);
    EXPECT_EQ(f.operation(*reader).message(), f.error);
  }
  reader.reset();
}

TEST_F(ReaderTest, SeeksToACursorAndToATime) {
  std::unique_ptr<Reader> reader = OpenOrDie();
  ASSERT_TRUE(reader->SeekCursor("s=abc;i=7;x=1").ok());
  EXPECT_STREQ(fake_.sought(), "s=abc;i=7;x=1");
  // Microseconds since the epoch: 1,700,000,000 seconds and 123,456 microseconds. The fake must
  // receive all sixteen digits, so a value rounded to seconds or milliseconds on the way would
  // show here.
  ASSERT_TRUE(reader->SeekRealtime(1'700'000'000'123'456).ok());
  EXPECT_STREQ(fake_.sought(), "1700000000123456");

  fake_.fail("seek_cursor", -22);
  EXPECT_EQ(reader->SeekCursor("x").message(), "failed to seek to cursor: invalid argument");
  fake_.fail("seek_realtime_usec", -22);
  EXPECT_EQ(reader->SeekRealtime(1).message(), "failed to seek to time: invalid argument");
  reader.reset();
}

TEST_F(ReaderTest, DirectoriesChangedSeesDirectoriesMadeOrReplacedSinceTheOpen) {
  char base[] = "/tmp/tarnwick-journal-test-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  // Three states at the time of the open: a directory that exists, one that does not, and one that
  // exists and is later replaced under its own name.
  const std::string present = std::string(base) + "/run", missing = std::string(base) + "/var";
  const std::string replaced = present + "/machine", next = std::string(base) + "/next";
  ASSERT_EQ(mkdir(present.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(replaced.c_str(), 0755), 0);
  std::unique_ptr<Reader> reader;

  // This overload is given the directories to compare, so the test depends on nothing under the
  // machine's real journal paths.
  ASSERT_TRUE(
      OpenJournal(library_, JournalSource::Local(), {present, missing, replaced}, &reader).ok());
  // A directory that is missing at the open is part of the starting state and does not count as a
  // change until it appears.
  EXPECT_FALSE(reader->DirectoriesChanged());
  ASSERT_EQ(mkdir(missing.c_str(), 0755), 0);
  EXPECT_TRUE(reader->DirectoriesChanged());

  // Opening again takes a new starting state in which the directory made above is present, so that
  // its removal can be tried on its own.
  ASSERT_TRUE(
      OpenJournal(library_, JournalSource::Local(), {present, missing, replaced}, &reader).ok());
  ASSERT_EQ(rmdir(missing.c_str()), 0);  // going away is no news
  EXPECT_FALSE(reader->DirectoriesChanged());
  // Made anew under the old name: another inode (made before the old one
  // goes, so that the number cannot come back).
  ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
  ASSERT_EQ(rmdir(replaced.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), replaced.c_str()), 0);
  EXPECT_TRUE(reader->DirectoriesChanged());
  reader.reset();

  // Child before parent. The other two need no removal: one was removed above, and the other was
  // renamed to the replaced path.
  rmdir(replaced.c_str());
  rmdir(present.c_str());
  rmdir(base);
}

TEST_F(ReaderTest, NextTakesInJournalChangesOnlyWhenNothingIsThere) {
  fake_.Entry({"MESSAGE=one"});
  std::unique_ptr<Reader> reader = OpenOrDie();
  bool advanced = false;
  ASSERT_TRUE(reader->Next(&advanced).ok());
  EXPECT_TRUE(advanced);
  EXPECT_TRUE(std::string(fake_.calls()).ends_with("next "));
  // Marks the end of the log so far, so that the calls made by the second Next can be looked at
  // alone.
  const size_t after_first = std::string(fake_.calls()).size();
  ASSERT_TRUE(reader->Next(&advanced).ok());
  EXPECT_FALSE(advanced);
  // The second next finds nothing, then takes in the changes (the stand-in
  // reports none, so the probe is not asked).
  const std::string second = std::string(fake_.calls()).substr(after_first);
  // Only the two ends of the log are fixed: next is tried first and process comes last. Calls in
  // between are left open.
  EXPECT_TRUE(second.starts_with("next ")) << second;
  EXPECT_TRUE(second.ends_with(" process ")) << second;

  // The single entry has been read, so Next finds nothing and goes on to process, where this
  // failure waits.
  fake_.fail("process", -12);
  EXPECT_EQ(reader->Next(&advanced).message(),
            "failed to process journal changes: cannot allocate memory");
  fake_.fail("next", -74);
  EXPECT_EQ(reader->Next(&advanced).message(), "failed to iterate journal: bad message");
  fake_.fail("next", INT_MIN);  // its negation does not fit an int
  // INT_MIN is -2147483648, so the errno is printed as 2147483648, wider than an int, and by
  // number instead of by name.
  EXPECT_EQ(reader->Next(&advanced).message(), "failed to iterate journal: errno 2147483648");
  reader.reset();
}

TEST_F(ReaderTest, NothingTheDeletedEntryProbeMeetsFailsARead) {
  fake_.Entry({"MESSAGE=one"});
  std::unique_ptr<Reader> reader = OpenOrDie();
  bool advanced = false;
  ASSERT_TRUE(reader->Next(&advanced).ok() && advanced);
  // Files came and went, and the probe can read nothing of the journal.
  fake_.fail("process", 2);  // SD_JOURNAL_INVALIDATE
  // These are calls a probe needs to find the oldest and newest entries and to name them. Their
  // errors must not become the result of Next, which has itself only found no further entry.
  fake_.fail("seek_head", -74);
  fake_.fail("previous", -74);
  fake_.fail("get_cursor", -74);
  ASSERT_TRUE(reader->Next(&advanced).ok());
  EXPECT_FALSE(advanced);
  EXPECT_EQ(reader->TakeDeletedSpan(), std::nullopt);  // it cannot tell, so it says nothing
  reader.reset();
}

TEST_F(ReaderTest, ASetOfFilesIsOpenedAsItIsWithoutAWatchOrAProbe) {
  // The two paths are given to the fake as they stand and need not exist.
  const JournalSource host =
      JournalSource::Files({"/r/remote-a@0-1-2.journal", "/r/remote-a.journal"});
  EXPECT_TRUE(SourceDirectories(host).empty());
  EXPECT_EQ(SourceDirectories(JournalSource::Local()).size() % 2, 0u);
  std::unique_ptr<Reader> reader;
  ASSERT_TRUE(OpenJournal(library_, host, &reader).ok());
  EXPECT_STREQ(fake_.sought(), "/r/remote-a@0-1-2.journal /r/remote-a.journal ");
  // One handle, no inotify instance asked for (a collector has hundreds of
  // hosts, a user 128 instances), and nothing to wait on.
  EXPECT_STREQ(fake_.calls(), "open_files ");
  // The answer comes without a library call: the log checked on the next line is the same as
  // before the wait.
  EXPECT_EQ(reader->WaitForChange(std::chrono::milliseconds(1)), Reader::Woken::kCannotWait);
  EXPECT_STREQ(fake_.calls(), "open_files ");
  reader.reset();
}

TEST_F(ReaderTest, ATruncatedFileReadSinceTheOpenIsFound) {
  // Has to come before the reads below; without a handler the SIGBUS they raise would end the
  // process.
  InstallSigbusHandler();
  test::ReadPastTheEndOfATruncatedFile();  // before the open: not this reader's
  std::unique_ptr<Reader> reader = OpenOrDie();
  EXPECT_FALSE(reader->FoundTruncatedFile());
  // This read takes no reader and goes to a mapping of the test's own, so a fault counts against
  // an open reader whatever file it came from.
  test::ReadPastTheEndOfATruncatedFile();
  EXPECT_TRUE(reader->FoundTruncatedFile());
  reader.reset();
}

TEST_F(ReaderTest, ReadEntrySplitsFieldsAtTheFirstEquals) {
  // The s suffix gives BIN its true length of three bytes; as a plain C string the value would end
  // at the zero byte after 0xff. DUP appears twice, and the later value is the one kept.
  fake_.Entry({"MESSAGE=a=b=c", "_PID=42", "DUP=first", "EMPTY=", "DUP=last", "BIN=\xff\x00\n"s});
  fake_.Entry({"ONLY=second"});
  std::unique_ptr<Reader> reader = OpenOrDie();
  Entry entry;
  bool advanced;
  ASSERT_TRUE(reader->Next(&advanced).ok() && advanced);
  ASSERT_TRUE(reader->ReadEntry(&entry).ok());
  EXPECT_EQ(entry.realtime_usec, 1000u);
  EXPECT_EQ(entry.monotonic_usec, 2000u);
  EXPECT_EQ(entry.cursor, "s=fake;i=0");
  // Holds the entry by reference, so the same helper reads the second entry after the container is
  // filled again. The placeholder keeps an absent field apart from a present but empty one, such
  // as EMPTY.
  const auto value = [&entry](const char* name) {
    return std::string(entry.fields.Find(name).value_or("<absent>"));
  };
  EXPECT_EQ(value("MESSAGE"), "a=b=c");
  EXPECT_EQ(value("_PID"), "42");
  EXPECT_EQ(value("DUP"), "last");
  EXPECT_EQ(value("EMPTY"), "");
  EXPECT_EQ(value("BIN"), "\xff\x00\n"s);
  EXPECT_EQ(value("ONLY"), "<absent>");

  // The container is reused: fields of the previous entry are gone.
  ASSERT_TRUE(reader->Next(&advanced).ok() && advanced);
  ASSERT_TRUE(reader->ReadEntry(&entry).ok());
  EXPECT_EQ(value("ONLY"), "second");
  EXPECT_EQ(value("MESSAGE"), "<absent>");
  EXPECT_EQ(entry.cursor, "s=fake;i=1");
  reader.reset();
  // Destroying the reader is what closes the handle.
  EXPECT_TRUE(std::string(fake_.calls()).ends_with("close "));
}

// In the first case MESSAGE is well formed, yet the one field without an equals sign fails the
// whole entry. The others fail one library call each with -2, ENOENT, and each message names what
// was being read.
TEST_F(ReaderTest, ReadEntryFailures) {
  static const struct {
    std::vector<std::string> fields;
    const char* fail;
    const char* error;
  } kCases[] = {
      {{"MESSAGE=x", "no equals sign"}, "", "failed to parse field"},
      {{"MESSAGE=x"},
       "get_realtime_usec",
       "failed to get realtime timestamp: no such file or directory"},
      {{"MESSAGE=x"},
       "get_monotonic_usec",
       "failed to get monotonic timestamp: no such file or directory"},
      {{"MESSAGE=x"}, "get_cursor", "failed to get cursor: no such file or directory"},
      {{"MESSAGE=x"}, "enumerate_data", "failed to read message field: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    // Has to come before the entry is added, as it would clear that too; it drops the entries and
    // the failure of the previous case.
    fake_.reset();
    fake_.Entry(c.fields);
    if (c.fail[0] != '\0') fake_.fail(c.fail, -2);
    std::unique_ptr<Reader> reader = OpenOrDie();
    bool advanced;
    ASSERT_TRUE(reader->Next(&advanced).ok());
    Entry entry;
    EXPECT_EQ(reader->ReadEntry(&entry).message(), c.error);
    reader.reset();
  }
}

// The deleted-entry probe's handle on journal files whose entries journald
// numbered `first` to `last`, one a second; libsystemd's calls over it, as a
// table like the loader's.
struct NumberedFiles {
  // The defaults, first 1 and last 0, mean no entries at all. Otherwise the range includes both
  // ends, and raising first stands for the deletion of the oldest files.
  uint64_t first = 1;
  uint64_t last = 0;
  uint64_t at = 0;  // the entry the handle stands on; 0: none
  // What process returns: kNop for no change, or kInvalidate once files came or went.
  int change = sd::kNop;
};

// The handle is no sd_journal: the address of a NumberedFiles is passed under that type and cast
// back here, and only the functions of NumberedApi may be given it.
NumberedFiles* FilesOf(sd_journal* handle) { return reinterpret_cast<NumberedFiles*>(handle); }
// Entry 5 is at 1,709,600,705,000,000 microseconds and entry 8 three seconds later, so an expected
// span can be written in entry numbers.
uint64_t UsecOf(uint64_t seqnum) { return 1'709'600'700'000'000 + seqnum * 1'000'000; }
std::string CursorOf(uint64_t seqnum) {
  char text[96];
  // Numbers go out in hex, as Cursor::Parse reads them: entry 10 gives i=a. Three numbers of 16
  // digits and the fixed text take 74 characters, so 96 is enough for any value.
  snprintf(text, sizeof text, "s=5e9a;i=%llx;b=b007;m=%llx;t=%llx;x=7",
           static_cast<unsigned long long>(seqnum), static_cast<unsigned long long>(seqnum),
           static_cast<unsigned long long>(UsecOf(seqnum)));
  return text;
}

// A lambda without captures converts to a plain function pointer, so what these functions know has
// to come through the handle. The probe can use only the calls filled in here.
SdJournalApi NumberedApi() {
  SdJournalApi api{};
  api.get_fd = [](sd_journal*) { return 3; };
  api.process = [](sd_journal* j) { return FilesOf(j)->change; };
  api.close = [](sd_journal*) {};
  api.seek_head = [](sd_journal* j) {
    FilesOf(j)->at = 0;
    return 0;
  };
  // One past the newest entry, so that the following previous lands on it.
  api.seek_tail = [](sd_journal* j) {
    FilesOf(j)->at = FilesOf(j)->last + 1;
    return 0;
  };
  api.next = [](sd_journal* j) {
    NumberedFiles* f = FilesOf(j);
    // With nothing newer the position stays where it is, so entries added later are found by
    // another call.
    if (f->at >= f->last) return 0;
    // Jumps over deleted entries: from the head, with 8 the oldest left, max(0 + 1, 8) stands on
    // 8.
    f->at = std::max(f->at + 1, f->first);
    return 1;
  };
  api.previous = [](sd_journal* j) {
    NumberedFiles* f = FilesOf(j);
    // Nothing lies before the oldest entry, and the second test covers a journal with no entries,
    // whatever the position.
    if (f->at <= f->first || f->first > f->last) return 0;
    // From the tail of entries 8 to 9 the position is 10 and min(9, 9) gives 9. A position far
    // beyond the end is also brought back to the newest entry.
    f->at = std::min(f->at - 1, f->last);
    return 1;
  };
  // Like the real call, it fails unless the handle stands on an entry. The text is made with
  // strdup because sd_journal_get_cursor hands over memory that the caller releases with free.
  api.get_cursor = [](sd_journal* j, char** cursor) {
    const NumberedFiles* f = FilesOf(j);
    if (f->at < f->first || f->at > f->last) return -99;  // EADDRNOTAVAIL
    *cursor = strdup(CursorOf(f->at).c_str());
    return 0;
  };
  api.get_realtime_usec = [](sd_journal* j, uint64_t* usec) {
    *usec = UsecOf(FilesOf(j)->at);
    return 0;
  };
  return api;
}

// The newest entry read is 5. If 8 is the oldest left, 6 and 7 were lost, and the span runs from
// the time of 5 to that of 8: the known entries on either side, as the times of the lost ones
// cannot be read. If 6 is the oldest left there is no gap, and if the reader had gone past 7, then
// 8 follows directly.
TEST(DeletedProbe, OnlyAGapAfterTheNewestEntryNotLostIsALoss) {
  const struct {
    const char* what;
    uint64_t passed;       // the newest entry the reader went past unread (left out by its
                           // matches); 0: none
    uint64_t oldest_left;  // after journald deleted its oldest files
    std::optional<TimeSpan> lost;
  } kCases[] = {
      {"the oldest entry left is the next after the last read", 0, 6, std::nullopt},
      {"the two after it deleted unread", 0, 8, TimeSpan{UsecOf(5), UsecOf(8)}},
      {"the two after it gone past, not lost", 7, 8, std::nullopt},
  };
  const SdJournalApi api = NumberedApi();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    NumberedFiles files{.first = 1, .last = 3};  // there before the reader
    // Entries 1 to 3 exist when the probe starts, so they count neither as read nor as lost.
    const std::unique_ptr<DeletedProbe> probe =
        DeletedProbe::Over(api, reinterpret_cast<sd_journal*>(&files));
    ASSERT_NE(probe, nullptr);
    for (const uint64_t read : {4, 5}) {
      // The entry has to be in the files before the probe is told that it was read.
      files.last = read;
      probe->Read(CursorOf(read), UsecOf(read));
    }
    if (c.passed != 0) {
      files.last = c.passed;
      // Newest is asked while 7 is still the last entry and before the deletion below; Passed then
      // records that everything up to it was seen and left out.
      probe->Passed(probe->Newest());
    }
    // Replaces the whole journal at once: older entries gone, 9 the newest, and the handle on no
    // entry, so the probe has to seek for itself.
    files = {.first = c.oldest_left, .last = 9, .at = 0, .change = sd::kInvalidate};
    probe->JournalChanged(/*files_changed=*/true);
    const std::optional<TimeSpan> lost = probe->Take();
    // Fatal, since the lines below read c.lost whenever lost has a value.
    ASSERT_EQ(lost.has_value(), c.lost.has_value());
    if (lost) {
      EXPECT_EQ(lost->from_usec, c.lost->from_usec);
      EXPECT_EQ(lost->to_usec, c.lost->to_usec);
    }
  }
}

TEST(SigbusHandler, AReadPastTheEndOfATruncatedFileReadsZeros) {
  InstallSigbusHandler();
  // The counter covers the whole process, and other tests here raise faults too, so only the
  // difference can be checked.
  const uint64_t before = AbsorbedSigbusFaults();
  EXPECT_EQ(test::ReadPastTheEndOfATruncatedFile(), '\0');
  // The second read shows that the handler still stands after it has absorbed a fault.
  EXPECT_EQ(test::ReadPastTheEndOfATruncatedFile(), '\0');
  EXPECT_EQ(AbsorbedSigbusFaults(), before + 2);
}

TEST(SigbusHandlerDeathTest, AnyOtherSigbusStillEndsTheProcess) {
  const auto raise_sigbus = [] {
    // The process is meant to die by a signal, and this limit keeps it from leaving a core file.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    InstallSigbusHandler();
    raise(SIGBUS);  // SI_TKILL, no address: not a fault on a mapping
  };
  // EXPECT_EXIT runs the statement in a child process, so neither the limit nor the signal touches
  // the test itself. KilledBySignal holds only if the signal ended the child; a handler that
  // returned or called exit would fail it.
  EXPECT_EXIT(raise_sigbus(), testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace tarnwick::journal
