#include "cmd/tarnwick/task.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/journal/errno_text.h"

namespace tarnwick {

void StartTask(std::string_view name, std::function<void()> body) {
  const std::string task(name);
  try {
    std::thread([task, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        base::Fatal(task + "异常终止: " + e.what());
      } catch (...) {
        base::Fatal(task + "异常终止: unknown exception");
      }
    }).detach();
  } catch (const std::system_error& e) {
    base::Fatal("启动" + task + "失败: " + journal::ErrnoText(e.code().value()));
  } catch (const std::exception& e) {
    base::Fatal("启动" + task + "失败: " + e.what());
  }
}

}  // namespace tarnwick
