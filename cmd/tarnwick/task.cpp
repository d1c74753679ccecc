#include "cmd/tarnwick/task.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/errno_text.h"
#include "internal/monitor/output/report.h"

namespace tarnwick {

void StartTask(std::string_view name, std::function<void()> body, monitor::Reporter& reporter) {
  // Copied because the thread may outlive the text that the view points to.
  const std::string task(name);
  try {
    std::thread([task, body = std::move(body), &reporter] {
      try {
        body();
      } catch (const std::exception& e) {
        reporter.TaskEnded(task, e.what());
      } catch (...) {
        reporter.TaskEnded(task, "unknown exception");
      }
    }).detach();
  } catch (const std::system_error& e) {
    reporter.TaskCannotStart(task, base::ErrnoText(e.code().value()));
  } catch (const std::exception& e) {
    reporter.TaskCannotStart(task, e.what());
  }
}

}  // namespace tarnwick
