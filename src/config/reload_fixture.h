// Test fixture for the reload cycle and the watcher: a manager loaded from
// real files in a temporary directory, its log captured, an event bus
// attached.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "src/config/manager.h"
#include "src/events/events.h"

namespace harbell::config {

class ReloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_reload_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv("HARBELL_CONFIG_WATCH");
    unsetenv("HARBELL_CONFIG");
    bus_ = events::NewEventBus(log::Logger(capture_));
  }
  void TearDown() override {
    unsetenv("HARBELL_CONFIG_WATCH");
    bus_->Shutdown();
    (void)remove_all(dir_);
    log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::stream_sink(stdout), log::Level::kInfo)));
  }

  // The lines every configuration of these tests starts with.
  std::string head() const { return "harbell:\n  work_dir: " + dir_ + "/work\n"; }

  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(write_file_atomic(p, content));
    return p;
  }

  LoadHooks hooks() {
    LoadHooks h;
    h.install_log_handler = [this](const HarbellConfig&) -> Result<log::Logger> { return log::Logger(capture_); };
    return h;
  }

  // A loaded manager over `files` with the event bus attached.
  void load(Manager& m, const std::vector<std::string>& files, LoadHooks h) {
    m.SetLoadHooks(std::move(h));
    auto st = m.Load(files);
    ASSERT_TRUE(st) << st.error().message();
    m.SetEventBus(bus_);
  }

  std::vector<log::CaptureHandler::Entry> entries(std::string_view msg) const {
    std::vector<log::CaptureHandler::Entry> out;
    for (auto& e : capture_->entries()) {
      if (e.message == msg) out.push_back(e);
    }
    return out;
  }

  // Waits until cond holds, for at most `limit`.
  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  std::string dir_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  std::shared_ptr<events::EventBus> bus_;
};

}  // namespace harbell::config
