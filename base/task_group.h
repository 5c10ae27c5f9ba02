// TaskGroup runs long-lived tasks on their own threads with one shared stop
// source: the first task that fails stops the others, and wait() returns that
// first error. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace harbell {

using Task = std::function<Status(std::stop_token)>;

class TaskGroup {
 public:
  // parent, when given, stops the group when it is stopped.
  explicit TaskGroup(std::stop_token parent = {});
  ~TaskGroup();  // stops and joins whatever still runs
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread with the group's stop token.
  void go(std::string name, Task fn);
  // Asks every task to stop.
  void stop() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }
  // Joins every task; returns the first failure, or success.
  Status wait();

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_cb_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  std::optional<Error> first_error_;
};

// Waits until token is stopped or timeout has passed; returns true when stopped.
bool sleep_for(std::stop_token token, std::chrono::nanoseconds timeout);

}  // namespace harbell
