#include "internal/journal/process.h"

#include <errno.h>
#include <sys/resource.h>

#include <string>

#include "internal/journal/errno_text.h"

namespace tarnwick::journal {

Status RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur >= limit.rlim_max) return Status::OK();
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return Status::OK();
  }
  return Status::Error("failed to raise the descriptor limit: " + ErrnoText(errno));
}

}  // namespace tarnwick::journal
