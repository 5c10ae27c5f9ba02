/*
 * Answers the command line of a cache engine from state held in memory. handle() checks the
 * argument count and passes each command to a method that works on the shared programs, parameters
 * or certificates and returns a Reply, which frameReply turns into wire text. Starting and
 * stopping the child only flips a flag and emits messages through say_. An attached ProgramHost is
 * told about programs, labels and parameter values; it should be attached before programs are
 * loaded, because setHost passes on parameters but not existing programs. Certificate changes wait
 * in two pending lists until a commit applies them.
 */
#include "engine/rovarir/engine.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine/rovarir/program_check.h"
#include "base/files.h"
#include "base/format.h"

namespace harbell::rovarir {
namespace {

// Parameters by type: b boolean, i integer, f seconds or ratio, z byte size,
// s free text. Flag lists and memory_target are set apart below.
constexpr const char* kBool[] = {
    "accept_filter", "auto_restart", "ban_dups", "http_brotli_support", "http_gzip_support", "http_range_support",
    "numa_aware", "prefer_ipv6", "reuseport", "shutdown_close", "sigsegv_handler", "syslog_cli_traffic",
    "tcp_fastopen", "thread_pool_track", "tls_ja3", "tls_ocsp_auto", "bcc_err_unref"};
constexpr const char* kInt[] = {
    "backend_wait_limit", "ban_cutoff", "ban_lurker_batch", "clock_skew", "epitaphs", "esi_iovs", "esi_limit",
    "gzip_level", "gzip_memlevel", "h2_max_concurrent_streams", "h2_rapid_reset_limit", "http_max_hdr",
    "listen_depth", "max_esi_depth", "max_restarts", "max_retries", "max_bcl", "max_bcl_handling",
    "memory_arenas", "nuke_limit", "object_mutex_slots", "pcre_match_limit", "pcre_match_limit_recursion",
    "ping_interval", "rush_exponent", "tcp_keepalive_probes", "thread_pool_max", "thread_pool_min",
    "thread_pool_reserve", "thread_pools", "thread_queue_limit", "thread_stats_rate", "tls_ocsp_fetch_limit",
    "quill_mem_digest_split_bits", "quill_mem_tree_split"};
constexpr const char* kFloat[] = {
    "acceptor_sleep_decay", "acceptor_sleep_incr", "acceptor_sleep_max", "backend_cooloff",
    "backend_idle_timeout", "backend_local_error_holddown", "backend_remote_error_holddown",
    "backend_wait_timeout", "ban_lurker_age", "ban_lurker_holdoff", "ban_lurker_sleep", "between_bytes_timeout",
    "cli_timeout", "clock_step", "connect_timeout", "critbit_cooloff", "default_grace", "default_keep",
    "default_ttl", "first_byte_timeout", "h2_rapid_reset", "h2_rapid_reset_period", "h2_window_timeout",
    "idle_send_timeout", "last_byte_timeout", "lru_interval", "memory_stat_interval", "pipe_timeout",
    "send_timeout", "shortlived", "shutdown_delay", "slicer_excess_ratio", "startup_timeout",
    "tcp_keepalive_intvl", "tcp_keepalive_time", "thread_pool_add_delay", "thread_pool_destroy_delay",
    "thread_pool_fail_delay", "thread_pool_timeout", "thread_pool_watchdog", "timeout_idle", "timeout_linger",
    "timeout_req", "timeout_reqbody", "tls_handshake_timeout", "tls_ocsp_default_ttl", "tls_ocsp_force_ttl",
    "tls_ocsp_refresh_ratio", "uncacheable_ttl", "bcl_cooldown", "bsm_free_cooldown", "bsm_publish_interval"};
constexpr const char* kSize[] = {
    "cli_limit", "fetch_chunksize", "fetch_maxchunksize", "gzip_buffer", "h2_header_table_size",
    "h2_initial_window_size", "h2_max_frame_size", "h2_max_header_list_size", "h2_rx_window_increment",
    "h2_rx_window_low_water", "http_req_hdr_len", "http_req_size", "http_resp_hdr_len", "http_resp_size",
    "ssl_buffer", "thread_pool_stack", "transit_buffer", "bsl_buffer", "bsl_reclen", "bsl_space", "bst_space",
    "workspace_backend", "workspace_client", "workspace_session", "workspace_thread"};
constexpr const char* kText[] = {"pool_req", "pool_sess", "pool_sslbuffer", "pool_bbo", "tls_ocsp_dir",
                                 "h2_rxbuf_storage", "bcl_path"};
constexpr const char* kFlags[] = {"debug", "experimental", "feature", "oper_events", "bsl_mask"};

constexpr const char* kDefaultCC =
    "exec gcc -std=gnu11 -g -O2 -Wall -Werror -Wno-error=unused-result -pthread -fpic -shared -Wl,-x -o %o %s";

bool validName(const std::string& n) {
  if (n.empty() || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// A star counts only at the end of a pattern: "ab*" matches "ab" and "abc" but not "a", and "*"
// alone matches every name. Elsewhere a star is an ordinary character.
bool matchesAny(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns) {
    if (p == name) return true;
    if (!p.empty() && p.back() == '*' && name.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
  }
  return false;
}

// The modules a program file imports ("import name;" lines).
std::vector<std::string> importsOf(const std::string& path) {
  std::vector<std::string> out;
  auto text = read_file(path);
  // An unreadable file counts as having no imports, so bclLoad goes on and leaves the verdict to
  // check_program.
  if (!text) return out;
  // Applied line by line and anchored at the start, so one import per line is found and a line
  // that begins with a comment sign is passed over. An optional "from ..." part may stand before
  // the semicolon.
  static const std::regex kImport(R"(^\s*import\s+([A-Za-z0-9_]+)\s*(from\s+[^;]*)?;)");
  for (auto& line : split(*text, "\n")) {
    std::smatch m;
    if (std::regex_search(line, m, kImport)) out.push_back(m[1]);
  }
  return out;
}

// Adds the compiler heading only when the message lacks it, so text that already carries it does
// not get it twice.
std::string compilerRefusal(const std::string& message) {
  std::string msg = message;
  if (!starts_with(msg, "Message from BCC-compiler:")) msg = "Message from BCC-compiler:\n" + msg;
  return msg + "\nRunning BCC-compiler failed, exited with 2\nBCL compilation failed";
}

// Formats in UTC whatever the local time zone is. A time of 0, which tlsLoad leaves when the
// expiry cannot be converted, shows as Jan 01 00:00:00 1970 UTC.
std::string certDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %d %H:%M:%S %Y UTC", &tm);
  return buf;
}

// These deleters let unique_ptr release the OpenSSL objects on each of the early returns in
// tlsLoad.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

// Splits a line at blanks and tabs: bcl.load a "x y" gives three words. Escapes work only inside
// quotes, and a pair of empty quotes gives an empty word. On false, out still holds the words
// completed before the error, so the caller must not use it.
bool splitCommand(std::string_view line, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    // A quote is special only at the start of a word; within a plain word it is kept as a
    // character. Text directly after a closing quote starts a new word.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          word += c;
          continue;
        }
        // A backslash as the last character has nothing to escape, so the line is refused instead
        // of reading past its end.
        if (i >= line.size()) return false;
        char e = line[i++];
        switch (e) {
          case '\\': word += '\\'; break;
          case '"': word += '"'; break;
          case 'n': word += '\n'; break;
          case 'r': word += '\r'; break;
          case 't': word += '\t'; break;
          default: return false;
        }
      }
      if (!closed) return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
    }
    out.push_back(std::move(word));
  }
  return true;
}

// The header pads the status to 3 and the body length to 8 characters, so a three-digit status and
// a length of up to 8 digits give 13 bytes with the newline. The newline after the body is not
// counted: a body "abcd" announces 4, and 5 bytes follow the header.
std::string frameReply(const Reply& r) {
  std::string out = fmt::format("{:<3} {:<8}\n", r.status, r.body.size());
  out += r.body;
  out += '\n';
  return out;
}

Engine::Engine(std::string version, Say say) : version_(std::move(version)), say_(std::move(say)) {
  // Sets value and default alike, so a fresh engine has no changed parameters.
  auto add = [&](const char* name, char type, std::string def) {
    params_[name] = Param{type, def, def, fmt::format("Engine parameter {}.", name)};
  };
  for (auto n : kBool) add(n, 'b', "off");
  for (auto n : kInt) add(n, 'i', "0");
  for (auto n : kFloat) add(n, 'f', "0.000");
  for (auto n : kSize) add(n, 'z', "0b");
  for (auto n : kText) add(n, 's', "");
  for (auto n : kFlags) add(n, 'x', "none");
  add("memory_target", 'm', "80%");
  add("cc_command", 's', kDefaultCC);
  // The overrides from here on set value and default together, or param.show changed would list
  // them. The names must already be in the tables above, since operator[] would otherwise create
  // an entry without the type and description given by add.
  params_["bcl_path"].value = params_["bcl_path"].def = "/usr/share/rovarir/bcl";
  params_["cli_timeout"].value = params_["cli_timeout"].def = "60.000";
  // The values the request flow reads, at the engine's usual defaults.
  for (auto [name, def] : std::initializer_list<std::pair<const char*, const char*>>{
           {"default_ttl", "120.000"}, {"default_grace", "10.000"}, {"max_retries", "4"}, {"max_restarts", "4"},
           {"uncacheable_ttl", "120.000"}, {"connect_timeout", "3.500"}, {"first_byte_timeout", "60.000"}}) {
    params_[name].value = params_[name].def = def;
  }
  // A number for the log messages only, derived from the own process id; no process is started for
  // it, and it stays the same when the child is started again.
  child_pid_ = static_cast<int64_t>(getpid()) + 1;
}

std::string Engine::banner() const {
  return fmt::format(
      "-----------------------------\n"
      "Rovarir Cache CLI 1.0 (substitute)\n"
      "-----------------------------\n"
      "Linux,substitute,x86_64,-junix,-smalloc,-sdefault,-hcritbit\n"
      "{}\n"
      "\n"
      "Type 'help' for command list.\n"
      "Type 'quit' to close CLI session.\n",
      version_);
}

// Tests the form of a value, not its range. The result is err.empty(), so err must come in empty
// or a good value is refused. Free text of type 's' falls to the default branch and passes
// unchecked.
bool Engine::checkValue(const Param& p, const std::string& v, std::string& err) const {
  // Accepts a plain number, a unit letter and an optional b, so "100", "64k" and "1.5 MB" all
  // pass.
  static const std::regex kSizeRe(R"(^\d+(\.\d+)?\s*[bBkKmMgGtT]?[bB]?$)");
  static const std::regex kPercentRe(R"(^\d+(\.\d+)?%$)");
  static const std::regex kIntRe(R"(^-?\d+$)");
  static const std::regex kFloatRe(R"(^-?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$)");
  // Guarantees that every comma-separated item is non-empty, which applyValue relies on when it
  // looks at the first character of each flag.
  static const std::regex kFlagRe(R"(^(none|default|([-+]?[a-z0-9_]+)(,[-+]?[a-z0-9_]+)*)$)");
  switch (p.type) {
    case 'b': {
      static const std::set<std::string> kWords = {"on", "off", "true", "false", "yes", "no", "enable", "disable"};
      if (kWords.count(v) == 0) err = "use \"on\" or \"off\"";
      break;
    }
    case 'i':
      if (!std::regex_match(v, kIntRe)) err = fmt::format("Invalid number: {}", quote(v));
      break;
    case 'f':
      if (!std::regex_match(v, kFloatRe)) err = fmt::format("Invalid number: {}", quote(v));
      break;
    case 'z':
      if (!std::regex_match(v, kSizeRe)) err = fmt::format("Invalid size: {}", quote(v));
      break;
    case 'm':
      if (!std::regex_match(v, kSizeRe) && !std::regex_match(v, kPercentRe)) {
        err = fmt::format("Invalid size or percentage: {}", quote(v));
      }
      break;
    case 'x':
      if (!std::regex_match(v, kFlagRe)) err = fmt::format("Invalid flag list: {}", quote(v));
      break;
    default:
      break;
  }
  return err.empty();
}

// Expects a value that checkValue has accepted and returns the form to store. Booleans become "on"
// or "off", flag lists are merged into the current value, and other types are kept as typed. With
// "+a,+b" stored, "-a,c" gives "+b,+c".
std::string Engine::applyValue(const Param& p, const std::string& v) const {
  if (p.type == 'b') {
    return (v == "on" || v == "true" || v == "yes" || v == "enable") ? "on" : "off";
  }
  if (p.type != 'x') return v;
  if (v == "none") return "none";
  if (v == "default") return p.def;
  std::vector<std::string> flags;
  if (p.value != "none") {
    // Stored lists carry a '+' before each flag, as written at the end of this method, so dropping
    // one character leaves the bare name.
    for (auto& f : split(p.value, ",")) flags.push_back(f.substr(1));
  }
  for (auto& f : split(v, ",")) {
    bool remove = f[0] == '-';
    std::string name = (f[0] == '+' || f[0] == '-') ? f.substr(1) : f;
    auto it = std::find(flags.begin(), flags.end(), name);
    // Removing a flag that is not set, or adding one that is, changes nothing; the order of first
    // addition is kept.
    if (remove && it != flags.end()) flags.erase(it);
    if (!remove && it == flags.end()) flags.push_back(name);
  }
  // An empty list must be stored as "none", the word that the test on p.value above recognises as
  // no flags.
  if (flags.empty()) return "none";
  std::string out;
  for (auto& f : flags) out += (out.empty() ? "+" : ",+") + f;
  return out;
}

bool Engine::setStartupParam(const std::string& setting, std::string& err) {
  // Splits at the first '=' only, so the value may contain more of them, as a cc_command with
  // -std=gnu11 does.
  auto eq = setting.find('=');
  if (eq == std::string::npos) {
    err = fmt::format("Error: -p argument {} is not name=value", quote(setting));
    return false;
  }
  Reply r = paramSet(setting.substr(0, eq), setting.substr(eq + 1));
  if (r.status != kOK) err = "Error: " + r.body;
  return r.status == kOK;
}

// Passes empty rules, so no configured refusal applies to the boot program. bclLoad activates a
// program only when none is active; setting it here makes "boot" active in either case.
Reply Engine::loadBoot(const std::string& path) {
  Reply r = bclLoad("boot", path, {});
  if (r.status == kOK) {
    active_ = "boot";
    if (host_ != nullptr) host_->use("boot");
  }
  return r;
}

// Sends every parameter at once so that the host starts from the current values; later changes
// arrive singly through paramSet and paramReset. The engine keeps the raw pointer, so the host
// must outlive its use here; null detaches it.
void Engine::setHost(ProgramHost* host) {
  host_ = host;
  if (host_ == nullptr) return;
  for (const auto& [name, p] : params_) host_->param(name, p.value);
}

// Programs and labels share one list and therefore one set of names. The pointer leads into
// programs_, so do not keep it across an insertion or removal.
Engine::Program* Engine::find(const std::string& name) {
  for (auto& p : programs_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

int Engine::labelsOf(const std::string& program) const {
  int n = 0;
  for (const auto& p : programs_) {
    if (p.label && p.target == program) ++n;
  }
  return n;
}

Reply Engine::handle(const std::vector<std::string>& argv, const LoadRules& rules) {
  if (argv.empty()) return {kUnknown, "Unknown request.\nType 'help' for more info."};
  const std::string& cmd = argv[0];
  // Counts the arguments without the command name, as the table below does.
  size_t n = argv.size() - 1;
  struct Arity {
    size_t min, max;
  };
  // This check is what makes the argv indexing further down valid. A new command needs an entry
  // here and a branch below: with an entry alone it would reach the last line and be answered like
  // quit.
  static const std::map<std::string, Arity> kArity = {
      {"help", {0, 1}},         {"ping", {0, 1}},          {"status", {0, 0}},
      {"start", {0, 0}},        {"stop", {0, 0}},          {"banner", {0, 0}},
      {"panic.show", {0, 1}},   {"panic.clear", {0, 1}},   {"bcl.load", {2, 3}},
      {"bcl.use", {1, 1}},      {"bcl.label", {2, 2}},     {"bcl.discard", {1, 1}},
      {"bcl.list", {0, 0}},     {"param.show", {0, 2}},    {"param.set", {2, 2}},
      {"param.reset", {1, 1}},  {"tls.cert.list", {0, 0}}, {"tls.cert.load", {2, 4}},
      {"tls.cert.discard", {1, 1}}, {"tls.cert.commit", {0, 0}}, {"tls.cert.rollback", {0, 0}},
      {"tls.cert.reload", {0, 0}},  {"quit", {0, 0}},
  };
  auto it = kArity.find(cmd);
  if (it == kArity.end()) return {kUnknown, "Unknown request.\nType 'help' for more info."};
  if (n < it->second.min) return {kTooFew, "Too few parameters"};
  if (n > it->second.max) return {kTooMany, "Too many parameters"};

  if (cmd == "help") return help();
  if (cmd == "ping") {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return {kOK, fmt::format("PONG {} 1.0", std::chrono::duration_cast<std::chrono::seconds>(now).count())};
  }
  if (cmd == "status") return {kOK, running_ ? "Child in state running" : "Child in state stopped"};
  if (cmd == "start") return start();
  if (cmd == "stop") return stop();
  if (cmd == "banner") return {kOK, banner()};
  if (cmd == "panic.show") return {kCant, "Child has not panicked or panic has been cleared"};
  if (cmd == "panic.clear") return {kCant, "No panic to clear"};
  if (cmd == "bcl.load") return bclLoad(argv[1], argv[2], rules);
  if (cmd == "bcl.use") return bclUse(argv[1]);
  if (cmd == "bcl.label") return bclLabel(argv[1], argv[2]);
  if (cmd == "bcl.discard") return bclDiscard(argv[1]);
  if (cmd == "bcl.list") return bclList();
  if (cmd == "param.show") return paramShow({argv.begin() + 1, argv.end()});
  if (cmd == "param.set") return paramSet(argv[1], argv[2]);
  if (cmd == "param.reset") return paramReset(argv[1]);
  if (cmd == "tls.cert.list") return tlsList();
  if (cmd == "tls.cert.load") return tlsLoad({argv.begin() + 1, argv.end()});
  if (cmd == "tls.cert.discard") return tlsDiscard(argv[1]);
  if (cmd == "tls.cert.commit") {
    // Discards go before loads so that an id can be replaced in one commit. After a discard and a
    // new load of the same id, the old certificate is removed first; in the reverse order the new
    // one would be erased as well.
    for (const auto& id : pending_discards_) {
      std::erase_if(certs_, [&](const Cert& c) { return c.id == id; });
    }
    for (auto& c : pending_loads_) certs_.push_back(std::move(c));
    pending_loads_.clear();
    pending_discards_.clear();
    return {kOK, ""};
  }
  // Forgets both pending lists; the committed certificates were never touched, so nothing has to
  // be restored.
  if (cmd == "tls.cert.rollback") {
    pending_loads_.clear();
    pending_discards_.clear();
    return {kOK, ""};
  }
  if (cmd == "tls.cert.reload") return {kOK, ""};
  return {kClose, "Closing CLI connection"};  // quit
}

Reply Engine::help() {
  return {kOK,
          "help [<command>]\nping [<timestamp>]\nauth <response>\nquit\nbanner\nstatus\nstart\nstop\n"
          "bcl.load <configname> <filename> [auto|cold|warm]\nbcl.use <configname|label>\n"
          "bcl.discard <configname|label>\nbcl.list\nbcl.label <label> <configname>\n"
          "param.show [-l|-j] [<param>|changed]\nparam.set [-j] <param> <value>\nparam.reset <param>\n"
          "panic.show\npanic.clear\ntls.cert.list\ntls.cert.load <id> <file> [-k <keyfile>]\n"
          "tls.cert.discard <id>\ntls.cert.commit\ntls.cert.rollback\ntls.cert.reload"};
}

Reply Engine::start() {
  if (running_) return {kCant, "Child in state running"};
  // A program must be active first, which loadBoot, bclUse or the first successful bclLoad brings
  // about.
  if (active_.empty()) return {kCant, "No BCL available"};
  running_ = true;
  say_(fmt::format("Debug: Child ({}) Started", child_pid_));
  say_("Child launched OK");
  say_(fmt::format("Info: Child ({}) said Child starts", child_pid_));
  return {kOK, ""};
}

Reply Engine::stop() {
  if (!running_) return {kCant, "Child in state stopped"};
  stopWorker();
  return {kOK, ""};
}

// Unlike stop, this does nothing when the child is not running, so it can be called without
// checking the state first.
void Engine::stopWorker() {
  if (!running_) return;
  running_ = false;
  say_("Debug: Stopping Child");
  say_(fmt::format("Info: Child ({}) ended", child_pid_));
  say_(fmt::format("Info: Child ({}) said Child dies", child_pid_));
}

// Every refusal comes before the program is added to programs_, so a failed load leaves the list
// and the active program as they were. The rules are applied before the real check, so a refused
// name or import fails even when the program is valid.
Reply Engine::bclLoad(const std::string& name, const std::string& path, const LoadRules& rules) {
  if (!validName(name)) return {kParam, fmt::format("Illegal character in BCL name ({})", quote(name))};
  if (find(name) != nullptr) return {kParam, "Already a BCL named " + name};
  if (matchesAny(rules.refuse_load, name)) {
    return {kParam, compilerRefusal(fmt::format("Program {} refused by the test control file", name))};
  }
  // Only imports written in the file at path itself are seen. The position in the message is fixed
  // text and does not follow the place of the import.
  for (const auto& module : importsOf(path)) {
    if (std::find(rules.refuse_import.begin(), rules.refuse_import.end(), module) != rules.refuse_import.end()) {
      return {kParam, compilerRefusal(fmt::format(
                          "Could not load BMOD {}\n\tFile name: libbmod_{}.so\n\terror: version mismatch\n('{}' Line 1 "
                          "Pos 8)",
                          module, module, path))};
    }
  }
  // Lets check_program ask whether a label exists; the name of an ordinary program does not count
  // as one.
  auto label_exists = [this](std::string_view l) {
    Program* p = find(std::string(l));
    return p != nullptr && p->label;
  };
  auto checked = check_program(path, params_["bcl_path"].value, label_exists);
  if (!checked) return {kParam, compilerRefusal(checked.error().message())};
  // The host loads the program before it is listed, so one that the host rejects can be loaded
  // again under the same name.
  if (host_ != nullptr) {
    auto loaded = host_->load(name, path, params_["bcl_path"].value);
    if (!loaded) return {kParam, compilerRefusal(loaded.error().message())};
  }
  programs_.push_back(Program{name, path, false, ""});
  // The first program of an engine without an active one becomes active.
  if (active_.empty()) {
    active_ = name;
    if (host_ != nullptr) host_->use(name);
  }
  return {kOK, "BCL compiled."};
}

// The name may be a label. active_ then holds the label and not its target, so bclList marks the
// label as active, and the target stays protected from bclDiscard because a label points to it.
Reply Engine::bclUse(const std::string& name) {
  Program* p = find(name);
  if (p == nullptr) return {kParam, fmt::format("No BCL named {} known", name)};
  active_ = name;
  if (host_ != nullptr) host_->use(name);
  return {kOK, fmt::format("BCL '{}' now active", name)};
}

Reply Engine::bclLabel(const std::string& label, const std::string& name) {
  if (!validName(label)) return {kParam, fmt::format("Illegal character in BCL name ({})", quote(label))};
  Program* target = find(name);
  if (target == nullptr) return {kParam, fmt::format("No BCL named {} known", name)};
  // Keeps labels one level deep, so the target of a label is a program and never needs following
  // further.
  if (target->label) return {kParam, "BCL labels cannot point to labels"};
  Program* existing = find(label);
  if (existing != nullptr && !existing->label) return {kParam, fmt::format("{} is not a label", label)};
  // An existing label is moved to the new target in place and keeps its position in the list;
  // labelling again is how traffic is switched without a new name.
  if (existing != nullptr) {
    existing->target = name;
  } else {
    programs_.push_back(Program{label, "", true, name});
  }
  if (host_ != nullptr) host_->label(label, name);
  return {kOK, ""};
}

// Refuses the active entry and any program that labels still point to, so no label is left without
// its target. A label that is not active can be removed at once, and its program stays.
Reply Engine::bclDiscard(const std::string& name) {
  Program* p = find(name);
  if (p == nullptr) return {kParam, fmt::format("No BCL named {} known", name)};
  if (active_ == name) return {kParam, fmt::format("Cannot discard active BCL program {}", name)};
  if (!p->label) {
    int labels = labelsOf(name);
    if (labels > 0) {
      std::string msg = fmt::format("Cannot discard labeled BCL program {}:", name);
      for (const auto& l : programs_) {
        if (l.label && l.target == name) msg += "\n\t" + l.name;
      }
      return {kParam, msg};
    }
  }
  // p points into programs_ and must not be used from here on.
  std::erase_if(programs_, [&](const Program& x) { return x.name == name; });
  if (host_ != nullptr) host_->discard(name);
  return {kOK, ""};
}

Reply Engine::bclList() const {
  std::string out;
  for (const auto& p : programs_) {
    std::string status = p.name == active_ ? "active" : "available";
    if (p.label) {
      out += fmt::format("{:<10} {:<10} {:>6} {} -> {}\n", status, "label/warm", 0, p.name, p.target);
      continue;
    }
    int labels = labelsOf(p.name);
    // The note is empty without labels, " (1 label)" for one and " (2 labels)" for two.
    std::string note = labels == 0 ? "" : fmt::format(" ({} label{})", labels, labels == 1 ? "" : "s");
    out += fmt::format("{:<10} {:<10} {:>6} {}{}\n", status, "auto/warm", 0, p.name, note);
  }
  return {kOK, out};
}

// Options may stand in any order; the first other word is the name, and a second one is refused
// here because the table in handle lets two arguments through. "changed" is a filter and not a
// parameter name.
Reply Engine::paramShow(const std::vector<std::string>& args) const {
  bool json = false, lng = false;
  std::string name;
  for (const auto& a : args) {
    if (a == "-j") {
      json = true;
    } else if (a == "-l") {
      lng = true;
    } else if (name.empty()) {
      name = a;
    } else {
      return {kTooMany, "Too many parameters"};
    }
  }
  std::vector<std::pair<std::string, const Param*>> shown;
  if (name.empty() || name == "changed") {
    for (const auto& [k, p] : params_) {
      // Compares text and not numbers: setting default_ttl to "120" counts as changed, because its
      // default is "120.000".
      if (name == "changed" && p.value == p.def) continue;
      shown.emplace_back(k, &p);
    }
  } else {
    auto it = params_.find(name);
    if (it == params_.end()) return {kParam, fmt::format("Unknown parameter \"{}\".", name)};
    shown.emplace_back(name, &it->second);
  }
  if (json) {
    // One array holds the number 2, the command with its arguments, the time and then one object
    // per parameter. The ordered type keeps the keys as inserted instead of sorting them.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    arr.push_back(2);
    nlohmann::ordered_json cmd = nlohmann::ordered_json::array({"param.show"});
    for (const auto& a : args) cmd.push_back(a);
    arr.push_back(cmd);
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Cuts the time to whole milliseconds, so 12.3456 becomes 12.345.
    arr.push_back(std::floor(now * 1000) / 1000);
    for (const auto& [k, p] : shown) {
      nlohmann::ordered_json o;
      o["name"] = k;
      o["implemented"] = true;
      o["value"] = p->value;
      o["default"] = p->def;
      o["description"] = p->description;
      arr.push_back(o);
    }
    return {kOK, arr.dump(2)};
  }
  std::string out;
  for (const auto& [k, p] : shown) {
    // Any name selects the long form, "changed" included; the one-line form is left for the full
    // list without -l.
    if (lng || !name.empty()) {
      out += fmt::format("{}\n        Value is: {}\n        Default is: {}\n\n        {}\n\n", k, p->value, p->def,
                         p->description);
    } else {
      out += fmt::format("{:<32} {}{}\n", k, p->value, p->value == p->def ? " (default)" : "");
    }
  }
  return {kOK, out};
}

// The old value stays when the check fails. The host receives the stored form and not the typed
// one, so "yes" reaches it as "on".
Reply Engine::paramSet(const std::string& name, const std::string& value) {
  auto it = params_.find(name);
  if (it == params_.end()) return {kParam, fmt::format("Unknown parameter \"{}\".", name)};
  std::string err;
  if (!checkValue(it->second, value, err)) return {kParam, err};
  it->second.value = applyValue(it->second, value);
  if (host_ != nullptr) host_->param(name, it->second.value);
  return {kOK, ""};
}

Reply Engine::paramReset(const std::string& name) {
  auto it = params_.find(name);
  if (it == params_.end()) return {kParam, fmt::format("Unknown parameter \"{}\".", name)};
  // The default is already in stored form, so it needs neither checkValue nor applyValue.
  it->second.value = it->second.def;
  if (host_ != nullptr) host_->param(name, it->second.value);
  return {kOK, ""};
}

// Reads and checks everything before queueing, so a failure leaves the pending lists unchanged.
// The certificate joins the listed ones only at tls.cert.commit. Three arguments cannot be
// complete, since -k needs a file after it.
Reply Engine::tlsLoad(const std::vector<std::string>& args) {
  if (args.size() == 3) return {kTooFew, "Too few parameters"};
  if (args.size() == 4 && args[2] != "-k") return {kSyntax, fmt::format("Unknown option {}", args[2])};
  const std::string& id = args[0];
  const std::string& certFile = args[1];
  std::string keyFile = args.size() == 4 ? args[3] : certFile;
  // A committed certificate already marked for discard does not block its id, which allows a
  // discard and a new load in the same round.
  auto live = [&](const Cert& c) { return c.id == id && pending_discards_.count(id) == 0; };
  if (std::any_of(certs_.begin(), certs_.end(), live) ||
      std::any_of(pending_loads_.begin(), pending_loads_.end(), [&](const Cert& c) { return c.id == id; })) {
    return {kParam, fmt::format("Certificate with id '{}' already loaded", id)};
  }
  std::unique_ptr<BIO, BioDeleter> cb(BIO_new_file(certFile.c_str(), "r"));
  if (!cb) return {kParam, fmt::format("Could not open certificate file '{}'", certFile)};
  std::unique_ptr<X509, X509Deleter> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!x) return {kParam, fmt::format("No certificate found in '{}'", certFile)};
  // Opened anew even when it is the same file, so reading starts at the top and the key may stand
  // before or after the certificate.
  std::unique_ptr<BIO, BioDeleter> kb(BIO_new_file(keyFile.c_str(), "r"));
  if (!kb) return {kParam, fmt::format("Could not open private key file '{}'", keyFile)};
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return {kParam, fmt::format("No private key found in '{}'", keyFile)};
  if (X509_check_private_key(x.get(), key.get()) != 1) return {kParam, "Certificate and private key do not match"};

  Cert c{id, certFile, args.size() == 4 ? keyFile : "", "", 0};
  std::tm tm{};
  // The fields are in UTC, so timegm is needed; mktime would shift the expiry by the local offset.
  // On failure not_after stays 0.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm) == 1) c.not_after = timegm(&tm);
  // The decoded list belongs to the caller and is freed below; it is null without the extension.
  // The first non-empty DNS entry becomes the host name.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && c.hostname.empty(); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        const auto* s = g->d.dNSName;
        // The length is passed because the data is not guaranteed to end in a null byte.
        c.hostname.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      }
    }
    GENERAL_NAMES_free(names);
  }
  // The common name serves only when no DNS name was found, and "-" when that is missing too, so
  // the blank-separated columns of tlsList do not shift.
  if (c.hostname.empty()) {
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn) > 0) c.hostname = cn;
  }
  if (c.hostname.empty()) c.hostname = "-";
  pending_loads_.push_back(std::move(c));
  return {kOK, ""};
}

// A queued load is dropped at once, while a committed certificate is only marked. If an id has
// both a mark and a queued replacement, this removes the replacement and keeps the mark, so a
// commit still drops the old certificate.
Reply Engine::tlsDiscard(const std::string& id) {
  auto pend = std::find_if(pending_loads_.begin(), pending_loads_.end(), [&](const Cert& c) { return c.id == id; });
  if (pend != pending_loads_.end()) {
    pending_loads_.erase(pend);
    return {kOK, ""};
  }
  bool known = std::any_of(certs_.begin(), certs_.end(), [&](const Cert& c) { return c.id == id; });
  if (!known || pending_discards_.count(id) != 0) return {kParam, fmt::format("No certificate with id '{}'", id)};
  pending_discards_.insert(id);
  return {kOK, ""};
}

// Shows committed certificates only: queued loads are absent, and those marked for discard stay
// listed until the commit. The stapling column is the same in each row, as it comes from the
// tls_ocsp_auto parameter.
Reply Engine::tlsList() const {
  std::string out = "Frontend State Hostname Certificate ID Expiration date OCSP stapling\n";
  bool ocsp = params_.at("tls_ocsp_auto").value == "on";
  for (const auto& c : certs_) {
    out += fmt::format("{} {} {} {} {} {}\n", "*", "active", c.hostname, c.id, certDate(c.not_after),
                       ocsp ? "enabled" : "disabled");
  }
  return {kOK, out};
}

}  // namespace harbell::rovarir
