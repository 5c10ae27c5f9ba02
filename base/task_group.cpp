/*
 * Runs each task on its own thread and funnels the outcome into one stop source and one stored
 * error. A failing task, whether it returned a failure or threw, records its error under the mutex
 * before it requests the stop, so errors caused by that stop come too late to replace it.
 */
#include "base/task_group.h"

#include <condition_variable>

namespace harbell {

TaskGroup::TaskGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    parent_cb_.emplace(parent, std::function<void()>([this] { source_.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() {
  source_.request_stop();
  (void)wait();
}

void TaskGroup::go(std::string name, Task fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    // An exception must not take the process down from a worker thread: it
    // becomes the task's failure, which stops the group in order.
    Status st;
    try {
      st = fn(source_.get_token());
    } catch (const std::exception& e) {
      st = fail(errorf("task {}: {}", name, e.what()));
    } catch (...) {
      st = fail(errorf("task {}: unknown exception", name));
    }
    if (!st) {
      {
        std::lock_guard lock(mu_);
        if (!first_error_) first_error_ = st.error();
      }
      source_.request_stop();
    }
  });
}

Status TaskGroup::wait() {
  // Joining happens outside the lock because a failing task needs mu_ to store its error. The loop
  // repeats to pick up threads that running tasks added through go().
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& t : batch)
      if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  if (first_error_) return fail(*first_error_);
  return ok();
}

bool sleep_for(std::stop_token token, std::chrono::nanoseconds timeout) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wakeup does not end the wait.
  cv.wait_for(lock, token, timeout, [] { return false; });
  return token.stop_requested();
}

}  // namespace harbell
