#include "internal/journal/process.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/base/errno_text.h"

namespace tarnwick::journal {
namespace {

// Written by the handler, so lock-free.
std::atomic<uint64_t> absorbed_faults{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Read once at install time: sysconf is not async-signal-safe.
uintptr_t page_size = 4096;

void OnSigbus(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (info->si_code == BUS_ADRERR && info->si_addr != nullptr) {
    char* const address = static_cast<char*>(info->si_addr);
    char* const page = address - (reinterpret_cast<uintptr_t>(address) & (page_size - 1));
    if (mmap(page, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) != MAP_FAILED) {
      absorbed_faults.fetch_add(1, std::memory_order_relaxed);
      errno = saved_errno;
      return;
    }
  }
  // Not a fault that a page can mend: the default action, once this handler
  // has returned and the signal is no longer blocked.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &default_action, nullptr);
  raise(signal_number);
  errno = saved_errno;
}

}  // namespace

base::Status RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur >= limit.rlim_max) return base::Status::OK();
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return base::Status::OK();
  }
  return base::Status::Error("failed to raise the descriptor limit: " + base::ErrnoText(errno));
}

void InstallSigbusHandler() {
  page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action = {};
  action.sa_sigaction = OnSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

uint64_t AbsorbedSigbusFaults() { return absorbed_faults.load(std::memory_order_relaxed); }

}  // namespace tarnwick::journal
