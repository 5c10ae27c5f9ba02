// A log handler that turns the process's structured log records into
// telemetry log records, so logs can leave through the installed logs
// exporter as well as the text sink.
#pragma once

#include <memory>

#include "base/log.h"
#include "base/telemetry/logs.h"

namespace harbell::telemetry {

// Severity for a log level (debug 5, info 9, warn 13, error 17; levels in
// between map to the numbers in between).
Severity severity_of(log::Level level);

// Forwards every record at or above min_level to logger: the message is the
// body, attributes keep their keys (groups prefix them with "group.") and
// their values' text form.
std::shared_ptr<log::Handler> log_bridge(std::shared_ptr<Logger> logger, log::Level min_level = log::Level::kInfo);

// Sends each record to both handlers (the text sink and the bridge, say).
std::shared_ptr<log::Handler> tee_handler(std::shared_ptr<log::Handler> a, std::shared_ptr<log::Handler> b);

}  // namespace harbell::telemetry
