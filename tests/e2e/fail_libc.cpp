// Preloaded into the daemon by test_lifecycle.py: the one of pthread_sigmask
// and sigwait that TARNWICK_E2E_FAIL names fails with EINVAL, as it does for a
// bad argument; every other call goes to libc.

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

bool Failing(const char* function) {
  const char* failing = std::getenv("TARNWICK_E2E_FAIL");
  return failing != nullptr && std::strcmp(failing, function) == 0;
}

template <typename F>
F* Next(const char* function) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, function));
}

}  // namespace

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  if (Failing("pthread_sigmask")) return EINVAL;
  static auto* const next = Next<int(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
  return next(how, set, old);
}

extern "C" int sigwait(const sigset_t* set, int* signal_number) {
  if (Failing("sigwait")) return EINVAL;
  static auto* const next = Next<int(const sigset_t*, int*)>("sigwait");
  return next(set, signal_number);
}
