#include "sentrel/model/audit.h"

#include <sys/random.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "base/format.h"

namespace harbell::sentrel::model {
namespace {

using ojson = nlohmann::ordered_json;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of w is a control byte, a quote, a
// backslash or outside ASCII: the bytes a JSON string cannot take as they
// stand, or that need the UTF-8 check.
inline bool needsCare(uint64_t w) {
  const uint64_t below = (w - 0x20 * kOnes) & ~w;
  const uint64_t quote = w ^ ('"' * kOnes), slash = w ^ ('\\' * kOnes);
  const uint64_t zero = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
  return ((below | zero | w) & kHighs) != 0;
}

// The same question for one byte.
inline bool needsCare(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Sums what a line can take before any escape: each key with its
// punctuation, each string's bytes and quotes, the longest integer.
struct measure {
  size_t size = 0;
  template <size_t N>
  void lit(const char (&)[N]) {
    size += N - 1;
  }
  template <size_t N>
  void str(const char (&)[N], std::string_view v) {
    size += N - 1 + v.size() + 2;
  }
  template <size_t N>
  void num(const char (&)[N], int64_t) {
    size += N - 1 + 20;
  }
};

// An audit line is written for every request the firewall judges: it is
// written through a cursor into a buffer sized by a first walk over the
// members, copying eight bytes at a time where no byte needs an escape. The
// bytes are the ones nlohmann's compact writer gives (its escapes; invalid
// UTF-8 becomes U+FFFD): a string with any byte outside ASCII goes through
// that writer.
class lineWriter {
 public:
  // The buffer keeps a byte more than the line, for the line end the file
  // sink adds.
  lineWriter(std::string& out, size_t bound) : out_(out) {
    out_.resize(bound + 1);
    p_ = out_.data();
    end_ = p_ + out_.size();
  }
  void finish() { out_.resize(static_cast<size_t>(p_ - out_.data())); }

  // Keys carry their punctuation: "{" before the first, "," before the rest.
  // Each member is written in place, as quoted() is.
  template <size_t N>
  [[gnu::always_inline]] void lit(const char (&s)[N]) {
    room(N - 1);
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  template <size_t N>
  [[gnu::always_inline]] void str(const char (&key)[N], std::string_view v) {
    room(N - 1 + v.size() + 2);
    std::memcpy(p_, key, N - 1);
    p_ += N - 1;
    quoted(v);
  }
  template <size_t N>
  void num(const char (&key)[N], int64_t v) {
    room(N - 1 + 20);
    std::memcpy(p_, key, N - 1);
    p_ += N - 1;
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }

 private:
  // Keeps a byte to spare behind every write, for the line end.
  void room(size_t n) {
    if (static_cast<size_t>(end_ - p_) <= n) grow(n);
  }
  void grow(size_t n) {
    const size_t at = static_cast<size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, at + n + 1));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }

  // Room for v and its quotes is there. Written in place at each member: a
  // call per string, its registers saved and restored, cost more than the
  // copy of most values.
  [[gnu::always_inline]] void quoted(std::string_view v) {
    const char* s = v.data();
    const size_t n = v.size();
    char* q = p_ + 1;
    *p_ = '"';
    if (n >= 8) {
      size_t i = 0;
      uint64_t w;
      for (; i + 8 <= n; i += 8) {
        std::memcpy(&w, s + i, 8);
        if (needsCare(w)) return escaped(v, i);
        std::memcpy(q + i, &w, 8);
      }
      if (i < n) {
        // The last bytes as one word that overlaps the one before.
        std::memcpy(&w, s + n - 8, 8);
        if (needsCare(w)) return escaped(v, n - 8);
        std::memcpy(q + n - 8, &w, 8);
      }
    } else if (n >= 4) {
      // Most values are words of a few letters: two words of four bytes
      // that overlap cover them.
      uint32_t lo, hi;
      std::memcpy(&lo, s, 4);
      std::memcpy(&hi, s + n - 4, 4);
      if (needsCare(lo | uint64_t{hi} << 32)) return escaped(v, 0);
      std::memcpy(q, &lo, 4);
      std::memcpy(q + n - 4, &hi, 4);
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (needsCare(static_cast<unsigned char>(s[i]))) return escaped(v, i);
        q[i] = s[i];
      }
    }
    q[n] = '"';
    p_ = q + n + 1;
  }

  // The rest of quoted(v) from byte from, those before it copied already.
  [[gnu::noinline]] void escaped(std::string_view v, size_t from) {
    for (size_t i = from; i < v.size(); ++i) {
      if (static_cast<unsigned char>(v[i]) >= 0x80) return wide(v);
    }
    room(1 + from + 6 * (v.size() - from) + 1);
    char* q = p_ + 1 + from;
    for (size_t i = from; i < v.size(); ++i) {
      const char c = v[i];
      if (!needsCare(static_cast<unsigned char>(c))) {
        *q++ = c;
        continue;
      }
      *q++ = '\\';
      switch (c) {
        case '"': *q++ = '"'; break;
        case '\\': *q++ = '\\'; break;
        case '\b': *q++ = 'b'; break;
        case '\f': *q++ = 'f'; break;
        case '\n': *q++ = 'n'; break;
        case '\r': *q++ = 'r'; break;
        case '\t': *q++ = 't'; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const auto u = static_cast<unsigned char>(c);
          q[0] = 'u';
          q[1] = '0';
          q[2] = '0';
          q[3] = kHex[u >> 4];
          q[4] = kHex[u & 15];
          q += 5;
        }
      }
    }
    *q++ = '"';
    p_ = q;
  }

  void wide(std::string_view v) {
    const std::string text = ojson(std::string(v)).dump(-1, ' ', false, ojson::error_handler_t::replace);
    room(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }

  std::string& out_;
  char* p_;
  char* end_;
};

// A decision's members in their order, with the rules for leaving one out.
template <class W>
void decisionMembers(W& w, const PackageDecision& d) {
  w.str("{\"purl\":", d.Purl);
  w.str(",\"effect\":", d.Effect);
  w.str(",\"enforced_effect\":", d.EnforcedEffect);
  w.str(",\"action\":", d.Action);
  w.str(",\"rule_id\":", d.RuleID);
  if (d.RuleSystemID != 0) w.num(",\"rule_system_id\":", d.RuleSystemID);
  w.str(",\"ruleset_id\":", d.RulesetID);
  if (d.RulesetSystemID != 0) w.num(",\"ruleset_system_id\":", d.RulesetSystemID);
  if (d.Malicious) w.lit(",\"malicious\":true");
  if (d.QuarantineDays != 0) w.num(",\"quarantine_days\":", d.QuarantineDays);
  if (!d.PublishedAt.empty()) w.str(",\"published_at\":", d.PublishedAt);
  if (!d.SubstitutedWith.empty()) w.str(",\"substituted_with\":", d.SubstitutedWith);
  w.lit("}");
}

// An entry's members in their order, with the rules for leaving one out.
template <class W>
void entryMembers(W& w, const AuditEntry& e) {
  w.str("{\"id\":", e.ID);
  w.str(",\"ts\":", e.TS);
  w.str(",\"kind\":", e.Kind);
  if (!e.Purl.empty()) w.str(",\"purl\":", e.Purl);
  if (!e.RuleID.empty()) w.str(",\"rule_id\":", e.RuleID);
  if (e.RuleSystemID != 0) w.num(",\"rule_system_id\":", e.RuleSystemID);
  if (!e.RulesetID.empty()) w.str(",\"ruleset_id\":", e.RulesetID);
  if (e.RulesetSystemID != 0) w.num(",\"ruleset_system_id\":", e.RulesetSystemID);
  if (e.Malicious) w.lit(",\"malicious\":true");
  if (!e.Action.empty()) w.str(",\"action\":", e.Action);
  if (!e.EnforcedAction.empty()) w.str(",\"enforced_action\":", e.EnforcedAction);
  if (!e.Registry.empty()) w.str(",\"registry\":", e.Registry);
  w.str(",\"policy_id\":", e.PolicyID);
  if (e.PolicySystemID != 0) w.num(",\"policy_system_id\":", e.PolicySystemID);
  w.str(",\"mode\":", e.Mode);
  w.str(",\"outcome\":", e.Outcome);
  if (!e.BlockReason.empty()) w.str(",\"block_reason\":", e.BlockReason);
  if (e.HTTPStatus != 0) w.num(",\"http_status\":", e.HTTPStatus);
  if (!e.CredentialHash.empty()) w.str(",\"credential_hash\":", e.CredentialHash);
  if (!e.User.empty()) w.str(",\"user\":", e.User);
  if (!e.Decisions.empty()) {
    w.lit(",\"decisions\":[");
    for (size_t i = 0; i < e.Decisions.size(); ++i) {
      if (i > 0) w.lit(",");
      decisionMembers(w, e.Decisions[i]);
    }
    w.lit("]");
  }
  if (e.Cached) w.lit(",\"cached\":true");
  if (!e.DecidedAt.empty()) w.str(",\"decided_at\":", e.DecidedAt);
  if (e.Unfiltered) w.lit(",\"unfiltered\":true");
  w.lit("}");
}

// Walks the members once to size the buffer, then again to write them.
template <class T, class Walk>
void line(const T& v, Walk walk, std::string& out) {
  measure m;
  walk(m, v);
  lineWriter w(out, m.size);
  walk(w, v);
  w.finish();
}

template <class T, class Walk>
std::string line(const T& v, Walk walk) {
  std::string out;
  line(v, walk, out);
  return out;
}

}  // namespace

std::string PackageDecision::ToJSON() const {
  return line(*this, [](auto& w, const PackageDecision& d) { decisionMembers(w, d); });
}

std::string AuditEntry::ToJSON() const {
  return line(*this, [](auto& w, const AuditEntry& e) { entryMembers(w, e); });
}

void AuditEntry::ToJSON(std::string& out) const {
  line(*this, [](auto& w, const AuditEntry& e) { entryMembers(w, e); }, out);
}

void AuditEntry::Reset() {
  // A member added to the entry is reset here too: its size stands guard
  // (sixteen strings, four numbers, the decisions and three flags, each
  // flag padded to a word).
  static_assert(sizeof(AuditEntry) == 16 * sizeof(std::string) + 4 * sizeof(int64_t) +
                                          sizeof(std::vector<PackageDecision>) + 3 * alignof(int64_t),
                "every member of AuditEntry is reset by Reset");
  for (std::string* s : {&ID, &TS, &Kind, &Purl, &RuleID, &RulesetID, &Action, &EnforcedAction, &Registry, &PolicyID,
                         &Mode, &Outcome, &BlockReason, &CredentialHash, &User, &DecidedAt}) {
    s->clear();
  }
  RuleSystemID = 0;
  RulesetSystemID = 0;
  PolicySystemID = 0;
  Malicious = false;
  HTTPStatus = 0;
  Decisions.clear();
  Cached = false;
  Unfiltered = false;
}

std::array<int, 3> AuditEntry::DecisionCounts() const {
  std::array<int, 3> c{0, 0, 0};
  for (const auto& d : Decisions) {
    if (d.EnforcedEffect == "dropped") ++c[0];
    else if (d.EnforcedEffect == "flagged") ++c[1];
    else if (d.EnforcedEffect == "quarantined") ++c[2];
  }
  return c;
}

void AuditEntry::FillDefaults(std::chrono::system_clock::time_point now) {
  if (ID.empty()) ID = NewUUIDv7(now);
  if (TS.empty()) TS = FormatTime(now, true);
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool local) {
  if (!local) return format_utc_millis(t);
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char f[8];
  std::snprintf(f, sizeof f, ".%03d", frac);
  out += f;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[24];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

namespace {

// Bumped in a child process at fork: a thread's random bytes drawn before it
// are its parent's too, and must not give the child the parent's next ids.
std::atomic<uint64_t> forkGeneration{0};
// Registered while the program starts, with one thread: registered at the
// first id instead, a fork by another thread meanwhile would leave the
// child a one-time guard held for ever, and its first id would never come.
[[maybe_unused]] const int forkWatched =
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });

// Random bytes for ids from the kernel's generator, drawn a block at a time
// per thread: no lock, a system call per fifty ids, and unpredictable
// whatever ids were seen before.
class idRandom {
 public:
  void take(uint8_t* out, size_t n) {
    const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_) {
      left_ = 0;
      generation_ = generation;
    }
    if (left_ < n) refill();
    std::memcpy(out, buf_ + sizeof buf_ - left_, n);
    left_ -= n;
  }

 private:
  void refill() {
    size_t got = 0;
    while (got < sizeof buf_) {
      const ssize_t r = getrandom(buf_ + got, sizeof buf_ - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno != EINTR) {
        // No getrandom: the device the library reads (it throws if it has
        // none, rather than giving bytes that are not random).
        std::random_device rd;
        for (; got < sizeof buf_; ++got) buf_[got] = static_cast<uint8_t>(rd());
      }
    }
    left_ = sizeof buf_;
  }

  uint8_t buf_[512];
  size_t left_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

std::string NewUUIDv7(std::chrono::system_clock::time_point now) {
  std::string out;
  NewUUIDv7(now, out);
  return out;
}

void NewUUIDv7(std::chrono::system_clock::time_point now, std::string& out) {
  // A source per thread: one behind a lock made every request thread take
  // turns for its id.
  thread_local idRandom random;
  const auto ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  random.take(b + 6, 10);
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));  // RFC 4122 variant
  // Each byte's two digits at once.
  static constexpr auto kDigits = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> d{};
    for (int i = 0; i < 256; ++i) d[i] = {kHex[i >> 4], kHex[i & 15]};
    return d;
  }();
  out.assign(36, '-');
  char* p = out.data();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++p;
    std::memcpy(p, kDigits[b[i]].data(), 2);
    p += 2;
  }
}

}  // namespace harbell::sentrel::model
