/*
 * Turns log calls into text lines and gets them to a sink, either at once on the calling thread or
 * through one background writer. A Logger stamps the record and passes it to its handler; the text
 * handler renders a whole line and the sink writes it. On threads that asked for it, the record is
 * first copied into a bounded queue and the writer thread calls the handler later. The default
 * handler sits in one slot, cached per thread and refreshed when its generation moves.
 */
#include "base/log.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace harbell::log {

// The base is the nearest named level at or below v, and DEBUG for everything negative, with the
// signed distance appended: 2 gives INFO+2, -1 gives DEBUG+3 and -5 gives DEBUG-1.
std::string level_name(Level l) {
  int v = static_cast<int>(l);
  auto named = [v](const char* base, int at) {
    std::string s = base;
    if (v != at) s += fmt::format("{:+d}", v - at);
    return s;
  };
  if (v < 0) return named("DEBUG", -4);
  if (v < 4) return named("INFO", 0);
  if (v < 8) return named("WARN", 4);
  return named("ERROR", 8);
}

std::string Value::text() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return format_g(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return format_duration(d); }
  };
  return std::visit(V{}, v_);
}

namespace {

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  // Non-ASCII: quote() decides what needs an escape; quote when it would
  // change anything beyond the surrounding quotes.
  for (unsigned char c : s) {
    if (c >= 0x80) return quote(s).size() != s.size() + 2;
  }
  return false;
}

class StreamSink : public Sink {
 public:
  explicit StreamSink(std::FILE* f) : f_(f) {}
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

class DiscardSink : public Sink {
 public:
  void write_line(std::string_view) override {}
};

// Each attribute starts with a space, so the result can follow any text. The group path is part of
// the key and is quoted with it: path "fw." and key rule_id with value r1 give " fw.rule_id=r1".
void append_attrs(std::string& out, std::string_view group_path, const Attrs& attrs) {
  for (const auto& a : attrs) {
    out.push_back(' ');
    out.append(text_value(std::string(group_path) + a.key));
    out.push_back('=');
    out.append(text_value(a.value.text()));
  }
}

}  // namespace

std::string text_value(std::string_view s) { return needs_quoting(s) ? quote(s) : std::string(s); }

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Integer division rounds towards zero, so times before 1970 that are not whole seconds need one
  // second less. For ms = -1 the quotient is 0, secs becomes -1 and milli becomes 999.
  if (ms < 0 && ms % 1000 != 0) --secs;
  int milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli, sign, off / 3600,
                     (off % 3600) / 60);
}

std::shared_ptr<Sink> stream_sink(std::FILE* f) { return std::make_shared<StreamSink>(f); }
std::shared_ptr<Sink> discard_sink() { return std::make_shared<DiscardSink>(); }

TextHandler::TextHandler(std::shared_ptr<Sink> sink, Level min_level) : sink_(std::move(sink)), min_level_(min_level) {}

bool TextHandler::enabled(Level level) const { return level >= min_level_; }

void TextHandler::handle(const Record& r) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += format_time(r.time);
  line += " level=";
  line += level_name(r.level);
  line += " msg=";
  line += text_value(r.message);
  line += prefix_;
  append_attrs(line, group_path_, *r.attrs);
  line.push_back('\n');
  sink_->write_line(line);
}

// Renders the attributes once into the copy's prefix_, under the group path in force now, so a
// later with_group does not rename them. shared_from_this needs the handler to be owned by a
// shared_ptr.
std::shared_ptr<Handler> TextHandler::with_attrs(const Attrs& attrs) {
  if (attrs.empty()) return shared_from_this();
  auto h = std::make_shared<TextHandler>(*this);
  append_attrs(h->prefix_, group_path_, attrs);
  return h;
}

std::shared_ptr<Handler> TextHandler::with_group(std::string_view name) {
  if (name.empty()) return shared_from_this();
  auto h = std::make_shared<TextHandler>(*this);
  h->group_path_ += std::string(name) + ".";
  return h;
}

namespace {

thread_local bool t_aside = false;

// The one writer of the lines logged aside (write_lines_aside_on_this_thread).
class AsideWriter {
 public:
  AsideWriter() : thread_([this] { run(); }) {}
  ~AsideWriter() {
    {
      std::lock_guard lock(mu_);
      // run() returns only once the queue is empty, so join waits until the queued lines and a
      // pending drop count have been handled.
      stopping_ = true;
    }
    more_.notify_all();
    thread_.join();
  }

  void add(const std::shared_ptr<Handler>& handler, const Record& r) {
    std::unique_lock lock(mu_);
    // A full queue drops the line at once, so the caller does not wait for the sink. The handler
    // is kept so that the count can still be reported if no further line comes.
    if (queue_.size() >= kLinesAside) {
      ++dropped_;
      dropped_handler_ = handler;
      return;
    }
    if (dropped_ > 0) {
      queue_.push_back({handler, r.time, Level::kWarn, "log lines dropped: their writer was behind",
                        {{"dropped", dropped_}}});
      dropped_ = 0;
      dropped_handler_.reset();
    }
    // The record only borrows its message and attributes from the caller, so both are copied
    // before add returns.
    queue_.push_back({handler, r.time, r.level, std::string(r.message), *r.attrs});
    lock.unlock();
    more_.notify_one();
  }

  // Waits for an empty queue, no line in the writer's hands and no unreported drops. Raising
  // flushes_ wakes the writer for a drop count that no later line has carried.
  void flush() {
    std::unique_lock lock(mu_);
    ++flushes_;
    more_.notify_all();
    idle_.wait(lock, [&] { return queue_.empty() && !writing_ && dropped_ == 0; });
    --flushes_;
  }

 private:
  struct Line {
    std::shared_ptr<Handler> handler;
    std::chrono::system_clock::time_point time;
    Level level;
    std::string message;
    Attrs attrs;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A drop count alone does not wake the writer: it waits for the next line, a flush or the
      // stop.
      more_.wait(lock, [&] { return !queue_.empty() || stopping_ || (flushes_ > 0 && dropped_ > 0); });
      if (queue_.empty() && dropped_ > 0) {
        // Dropped with nothing logged since: the count is told now.
        queue_.push_back({std::move(dropped_handler_), std::chrono::system_clock::now(), Level::kWarn,
                          "log lines dropped: their writer was behind", {{"dropped", dropped_}}});
        dropped_ = 0;
      }
      if (queue_.empty()) {
        idle_.notify_all();
        if (stopping_) return;
        continue;
      }
      Line line = std::move(queue_.front());
      queue_.pop_front();
      // The line has left the queue but is not written yet; writing_ keeps flush() waiting
      // meanwhile. The lock is released for the write so that add() is not held up by a slow sink.
      writing_ = true;
      lock.unlock();
      Record r{line.time, line.level, line.message, &line.attrs};
      line.handler->handle(r);
      line = {};
      lock.lock();
      writing_ = false;
      if (queue_.empty() && dropped_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable more_, idle_;
  std::deque<Line> queue_;
  std::size_t dropped_ = 0;
  std::shared_ptr<Handler> dropped_handler_;
  int flushes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  // Declared last so that the mutex, the conditions, the queue and the flags exist before the
  // thread starts run().
  std::thread thread_;
};

// Made at the first line logged aside, so destroyed (its queue written
// out) before what was made earlier, the handlers' streams among them.
AsideWriter& aside_writer() {
  static AsideWriter writer;
  return writer;
}

}  // namespace

void write_lines_aside_on_this_thread() {
  (void)aside_writer();
  t_aside = true;
}

void flush_lines_written_aside() { aside_writer().flush(); }

void Logger::log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (!handler_->enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, msg, &attrs};
  if (t_aside) return aside_writer().add(handler_, r);
  handler_->handle(r);
}

Logger Logger::with(const Attrs& attrs) const { return Logger(handler_->with_attrs(attrs)); }
Logger Logger::with_group(std::string_view name) const { return Logger(handler_->with_group(name)); }

namespace {
// Every request of a server asks for the default logger, often several
// times, from as many threads as it has workers; the handler is replaced
// only when the configuration changes. A load of an atomic shared pointer
// takes a lock bit that those threads all spin on, so each thread keeps the
// handler it last read and looks again only once the generation moves.
struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<Handler> handler = std::make_shared<TextHandler>(stream_sink(stdout), Level::kInfo);
  std::atomic<uint64_t> generation{1};
};

DefaultSlot& default_slot() {
  static DefaultSlot slot;
  return slot;
}
}  // namespace

Logger default_logger() {
  auto& slot = default_slot();
  // Zero differs from the starting generation 1, so a thread's first call fills cached.
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<Handler> cached;
  if (slot.generation.load(std::memory_order_acquire) != seen) {
    std::lock_guard lock(slot.mu);
    // Handler and generation are read under the lock that set_default holds while it changes both,
    // so the pair matches. A replaced handler lives on in a thread's cache until that thread asks
    // again.
    cached = slot.handler;
    seen = slot.generation.load(std::memory_order_relaxed);
  }
  return Logger(cached);
}

void set_default(Logger logger) {
  auto& slot = default_slot();
  std::lock_guard lock(slot.mu);
  slot.handler = logger.handler();
  slot.generation.fetch_add(1, std::memory_order_release);
}

// The first match wins, and attributes from with_attrs come before the record's own. An absent key
// and an empty value both give an empty string.
std::string CaptureHandler::Entry::attr(std::string_view key) const {
  for (const auto& a : attrs)
    if (a.key == key) return a.value.text();
  return {};
}

CaptureHandler::CaptureHandler(Level min_level) : shared_(std::make_shared<Shared>()), min_level_(min_level) {}

void CaptureHandler::handle(const Record& r) {
  Entry e{r.level, std::string(r.message), attrs_, {}};
  for (const auto& a : *r.attrs) e.attrs.push_back({group_path_ + a.key, a.value});
  e.line = "level=" + level_name(r.level) + " msg=" + text_value(r.message);
  // The keys already carry their group path, so an empty one is passed here to keep it from being
  // added twice.
  append_attrs(e.line, "", e.attrs);
  std::lock_guard lock(shared_->mu);
  shared_->entries.push_back(std::move(e));
}

std::shared_ptr<Handler> CaptureHandler::with_attrs(const Attrs& attrs) {
  // The copy shares shared_, so records handled by derived handlers show up in the original's
  // entries().
  auto h = std::make_shared<CaptureHandler>(*this);
  for (const auto& a : attrs) h->attrs_.push_back({group_path_ + a.key, a.value});
  return h;
}

std::shared_ptr<Handler> CaptureHandler::with_group(std::string_view name) {
  auto h = std::make_shared<CaptureHandler>(*this);
  if (!name.empty()) h->group_path_ += std::string(name) + ".";
  return h;
}

std::vector<CaptureHandler::Entry> CaptureHandler::entries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries;
}

bool CaptureHandler::has(std::string_view msg) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& e : shared_->entries)
    if (e.message == msg) return true;
  return false;
}

}  // namespace harbell::log
