#include "internal/journal/native_log.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/journal/library.h"

namespace tarnwick::journal {

bool IsJournalStream(int fd) {
  const char* stream = getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
  if (stream == nullptr) return false;
  const char* end = stream + strlen(stream);
  uint64_t device = 0;
  uint64_t inode = 0;
  const std::from_chars_result first = std::from_chars(stream, end, device);
  // For "8:1234" parsing stops at the colon with device 8; a bare "8" stops at `end`, which is
  // tested before the dereference.
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ':') return false;
  const std::from_chars_result second = std::from_chars(first.ptr + 1, end, inode);
  if (second.ec != std::errc() || second.ptr != end) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

base::Status NativeLog::Open(Library& library, std::unique_ptr<NativeLog>* out,
                             std::string_view socket) {
  const SdJournalApi* api;
  if (base::Status s = library.Load(&api); !s.ok()) return s;
  out->reset(new NativeLog(*api, socket));
  return base::Status::OK();
}

base::Status NativeLog::Send(std::span<const std::string_view> fields) const {
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const std::string_view field : fields) {
    vectors.push_back({const_cast<char*>(field.data()), field.size()});
  }
  int r = api_.sendv(vectors.data(), static_cast<int>(vectors.size()));
  // Looked at after the send: a socket removed in between then costs a line
  // written twice (here and on the stream), never one lost.
  struct stat st;
  if (r >= 0 && lstat(socket_.c_str(), &st) != 0 && errno == ENOENT) r = -ENOENT;
  if (r < 0) {
    return base::Status::Error("failed to send to the journal: " + base::ErrnoText(-int64_t{r}));
  }
  return base::Status::OK();
}

}  // namespace tarnwick::journal
