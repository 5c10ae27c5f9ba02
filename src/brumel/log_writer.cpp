/*
 * Cuts the engine's output into lines, picks a level for each from its prefix and hands it to the
 * logger with the source name attached. The one piece of state carried from line to line, and from
 * one Write to the next, is the level of the last prefixed line, so chunks must arrive in output
 * order.
 */
#include "src/brumel/log_writer.h"

#include "base/format.h"

namespace harbell::brumel {

size_t logWriter::Write(std::string_view chunk) {
  std::string_view rest = chunk;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    // An over-long line ends the chunk's logging, that line included.
    if (len > kMaxLogLine) break;
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
    rest.remove_prefix(len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;

    // A line without a known prefix takes the level of the last prefixed one: after "Error: a", a
    // bare "b" is logged as an error too.
    log::Level level = lastLevel_;
    std::string text(line);
    auto after = [&](std::string_view prefix) { return std::string(trim(line.substr(prefix.size()))); };
    if (line == "Child launched OK") {
      level = log::Level::kDebug;
    } else if (starts_with(line, "Info: Child") && line.find("said Child starts") != std::string_view::npos) {
      // This branch must stand before the "Info:" one, which would match as well. It leaves
      // lastLevel_ alone, so the lines that follow keep their level.
      logger_.info("Brumel is ready to receive traffic");
      level = log::Level::kDebug;
    } else if (starts_with(line, "Debug:")) {
      text = after("Debug:");
      level = lastLevel_ = log::Level::kDebug;
    } else if (starts_with(line, "Info:")) {
      text = after("Info:");
      level = lastLevel_ = log::Level::kInfo;
    } else if (starts_with(line, "Warning:") || starts_with(line, "Warn:")) {
      std::string_view r = line;
      if (starts_with(r, "Warning:")) r.remove_prefix(8);
      if (starts_with(r, "Warn:")) r.remove_prefix(5);
      text = std::string(trim(r));
      level = lastLevel_ = log::Level::kWarn;
    } else if (starts_with(line, "Error:")) {
      text = after("Error:");
      level = lastLevel_ = log::Level::kError;
    }
    logger_.log(level, text, {{"source", source_}});
  }
  return chunk.size();
}

}  // namespace harbell::brumel
