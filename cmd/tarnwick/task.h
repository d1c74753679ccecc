#pragma once

#include <functional>
#include <string_view>

namespace tarnwick {

namespace monitor {
class Reporter;
}

// Runs `body` in a detached thread of its own. `name` says which task it is in
// the fatal lines, such as "告警处理任务". A thread that cannot be started ends
// the process through `reporter` with "启动<name>失败: <cause>"; so does an
// exception that escapes `body`, with "<name>异常终止: <what>". Nothing aborts
// without a line. `reporter` must live until the process ends.
void StartTask(std::string_view name, std::function<void()> body, monitor::Reporter& reporter);

}  // namespace tarnwick
