// The request-log tool's transactions: the record, the tree of one request
// group, and the values derived from one transaction for its span, its log
// record and its histograms (directives written by BCL programs included).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/telemetry/attributes.h"
#include "base/telemetry/trace.h"

namespace harbell::otel::brumel {

struct TimelineEntry {
  std::string Name;
  double Timestamp = 0;
};

struct AugmentedTransaction;

struct Link {
  std::string Type;
  std::string ID;
  std::string Reason;
  AugmentedTransaction* Transaction = nullptr;  // resolved within the group, or none
};

struct HttpReq {
  std::map<std::string, std::string> Headers;
  std::string Method, URL, Proto;
  int64_t BodyBytes = 0, HdrBytes = 0;
};

struct HttpResp {
  std::map<std::string, std::string> Headers;
  std::string Proto, Reason;
  int64_t Status = 0, BodyBytes = 0, HdrBytes = 0;
};

struct Transaction {
  std::string Side, Handling;
  HttpReq Req;
  HttpResp Resp;
  std::vector<TimelineEntry> Timeline;
  std::string ID, Bcl;
  struct {
    std::string RAddr;
    int64_t RPort = 0;
    std::string Sock;
  } Client;
  struct {
    std::string RAddr;
    int64_t RPort = 0;
    std::string Name;
    bool ConnReused = false;
  } Backend;
  std::vector<Link> Links;
  std::vector<std::string> Logs;
  std::vector<std::string> Errors;

  std::string ErrorMessage() const;
};

struct LogEvent {
  double Timestamp = 0;
  std::string Message;
};

struct Durations {
  double TTFB = 0, Total = 0, Waitlist = 0, Connection = 0;
};

struct Derived {
  bool ShouldLog = true;
  brumel::Durations Durations;
  std::string Route;
  int Severity = 0;
  telemetry::Attributes TraceAttributes, LogAttributes;
  telemetry::Timestamp Timestamp{};
  std::string SpanName;
  telemetry::SpanId SpanID;
  telemetry::TraceId TraceID;
  uint8_t TraceFlags = 0;
  std::string ParentContext;
  bool TracingOptOut = false, TracingOptIn = false;
  std::vector<LogEvent> LogEvents;
};

struct AugmentedTransaction {
  Transaction T;
  std::string Raw;
  int64_t ResendCount = 0;
  Derived D;
};

// Links are followed at most this deep; a hostile group cannot exhaust the
// stack, and each transaction is visited once.
inline constexpr int kMaxLinkDepth = 64;

// The transactions a walk of one group has reached. Groups hold a handful,
// so a short list searched in order serves them; a hostile group with
// thousands moves to a hash set.
class Visited {
 public:
  // False when t was there already.
  bool insert(const AugmentedTransaction* t) {
    if (contains(t)) return false;
    if (few_.size() < kFew) {
      few_.push_back(t);
    } else {
      many_.insert(t);
    }
    return true;
  }
  bool contains(const AugmentedTransaction* t) const {
    for (const AugmentedTransaction* x : few_)
      if (x == t) return true;
    return !many_.empty() && many_.count(t) > 0;
  }

 private:
  static constexpr size_t kFew = 32;
  std::vector<const AugmentedTransaction*> few_;
  std::unordered_set<const AugmentedTransaction*> many_;
};

// The group's transactions in the tool's order (the first is the root),
// links resolved. Held by unique_ptr so the links' addresses stay put.
using TransactionTree = std::vector<std::unique_ptr<AugmentedTransaction>>;
Result<TransactionTree> NewTransactionTree(const std::vector<std::string>& raws);
// The same, moving each text into its transaction instead of copying it.
Result<TransactionTree> NewTransactionTree(std::vector<std::string>&& raws);

void CalculateResendCounts(AugmentedTransaction& root);

Derived AugmentTransaction(const Transaction& t, int64_t resend_count, bool trace_opt_ins, bool log_opt_ins);

struct SeverityResult {
  int severity;
  std::string unrecognised;
};
SeverityResult TransactionSeverity(int64_t status, const std::string& errors, const std::string& override_text);

Durations CalculateDurations(const std::vector<TimelineEntry>& timeline);

struct Traceparent {
  telemetry::TraceId trace_id;
  telemetry::SpanId span_id;
  uint8_t flags = 0;
};
Result<Traceparent> ParseTraceparent(std::string_view text);

telemetry::Attribute UTF8Attribute(std::string key, std::string_view value);
// The value UTF8Attribute would store: value itself when it needs no
// escaping, else its escaped form, written into scratch.
std::string_view UTF8Value(std::string_view value, std::string& scratch);

telemetry::Timestamp ToTimestamp(double seconds);

// "backend_Bereq" and the like: the span event names of timeline labels.
const std::map<std::string, std::string, std::less<>>& KnownTimestamps();

}  // namespace harbell::otel::brumel
