#include "platform/executor.h"

namespace halvane {

namespace {

// Re-arms itself after each run; the shared handle stops the chain for good.
void scheduleRepeat(Executor& executor, Duration interval, std::shared_ptr<Task> task,
                    TaskHandle handle) {
  TaskHandle step = executor.asyncAfter(interval, [&executor, interval, task, handle] {
    if (handle.isCancelled()) return;
    (*task)();
    if (!handle.isCancelled()) scheduleRepeat(executor, interval, task, handle);
  });
  (void)step;
}

}  // namespace

TaskHandle Executor::every(Duration interval, Task task) {
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  TaskHandle handle = TaskHandle::make();
  scheduleRepeat(*this, interval, std::make_shared<Task>(std::move(task)), handle);
  return handle;
}

}  // namespace halvane
