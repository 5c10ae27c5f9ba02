/*
 * Turns the configured engine parameters into admin commands and keeps a live change reversible. A
 * params record is visited field by field into name and value texts, sorted, and its memory target
 * resolved against the control-group limit. A worker start sends that whole list, while a reload
 * builds it for the old and the new configuration and sends only what differs. Each live command
 * is noted in an undo log first, and the log is replayed backwards when a command, or the firewall
 * step after it, is refused. The reload hook at the end ties the steps together, with the checks
 * that send nothing placed first.
 */
#include "src/service/params.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <type_traits>

#include "base/format.h"
#include "src/brumel/brumel.h"
#include "src/brumeladm/parse.h"
#include "src/cgroup/cgroup.h"
#include "src/config/manager.h"

namespace harbell::service {

namespace {

// Parameters that reach the engine only as "-p name=on" on its command line.
bool commandLineOnly(std::string_view name) {
  return name == "reuseport" || name == "numa_aware" || name == "tls_ocsp_auto";
}

// Sort rank: the pool maximum goes out before the minimum, so that a raised minimum finds its
// maximum already raised. Other names share rank 2 and keep the order in which the record was
// visited.
int priorityOf(std::string_view name) {
  if (name == "thread_pool_max") return 0;
  if (name == "thread_pool_min") return 1;
  return 2;
}

struct item {
  std::string name;
  int index = 0;
  int priority = 2;
  std::string value;
};

// Collects the given parameters of a params record with their value texts.
struct ParamCollector {
  // Borrowed, like the logger; both must outlive the visit.
  const config::KeySet* given;
  const log::Logger* logger;
  std::vector<item> items;
  int index = 0;
  Status status = ok();

  // Takes one field of the record. The index advances before any early return, so a skipped field
  // still uses up its position. After a first failure the remaining fields are passed over, and
  // status keeps that first error for the caller.
  template <class T>
  void operator()(T& f, const config::Field& d) {
    int pos = index++;
    if (!status) return;
    std::string name(d.key);
    if (name.empty() || name == "-") {
      logger->warn("skipping unknown parameter", {{"name", fmt::format("field {}", pos)}});
      return;
    }
    if (!given->contains(name) || commandLineOnly(name)) return;
    std::string value;
    // bool has to be matched before the integral branch: it is an integral type too, and true
    // would otherwise be sent as "1" instead of "on".
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
      value = paramValueString(f);
    } else if constexpr (std::is_integral_v<T>) {
      value = paramValueString(static_cast<int64_t>(f));
    } else {
      status = fail(wrapf(errorf("unsupported parameter type: {}", typeid(T).name()), "parameter {}", name));
      return;
    }
    items.push_back({name, pos, priorityOf(name), std::move(value)});
  }
  // For fields that the record visits with an extra argument; the text sent does not depend on it.
  template <class T, class D>
  void operator()(T& f, const config::Field& d, const D&) {
    (*this)(f, d);
  }
};

// Parses a value text as the engine would read a number.
bool parseNumber(const std::string& text, double& out) {
  // The whole text must be a number: "100" parses, while "100k" and an empty text are refused.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0';
}

}  // namespace

std::string paramValueString(bool v) { return v ? "on" : "off"; }
std::string paramValueString(int64_t v) { return std::to_string(v); }
std::string paramValueString(double v) {
  // The shortest fixed-notation text that reads back as the same double:
  // 1e-7 gives 0.0000001, 60.0 gives 60.
  char buf[400];
  // Fixed notation of a double needs at most about 309 digits before the point or some 324 places
  // after it, so 400 characters hold it; the fallback covers a conversion that fails anyway.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return format_g(v);
  return std::string(buf, r.ptr);
}
std::string paramValueString(const std::string& v) { return v; }

std::string adminArgument(std::string_view value) {
  // An empty value needs quotes, or the command would lose its last argument. Taking unsigned char
  // keeps UTF-8 bytes above 0x7f from turning negative and counting as control characters.
  bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '"' || c == '\\';
  });
  return plain ? std::string(value) : brumeladm::Quote(value);
}

// A failed reading is only logged and becomes 0, so a worker start goes on without a limit; values
// of zero or less are passed through unchanged.
int64_t memoryLimit(const log::Logger& logger) {
  auto limit = cgroup::GetMemoryLimit();
  if (!limit) {
    logger.debug("failed to read cgroup memory limit, percentage-based memory_target may not work correctly",
                 {{"error", limit.error()}});
    return 0;
  }
  if (*limit <= 0) return *limit;
  logger.debug("detected cgroup memory limit", {{"bytes", *limit}, {"mb", *limit / 1048576}});
  return *limit;
}

EngineParams::EngineParams(brumeladm::BrumeladmInterface* adm, log::Logger logger, std::function<int64_t()> memLimit)
    : adm_(adm), logger_(std::move(logger)), memLimit_(std::move(memLimit)) {}

// The qualifier selects the free function; a bare memoryLimit would find this member first.
int64_t EngineParams::memoryLimit() const { return memLimit_ ? memLimit_() : service::memoryLimit(logger_); }

Result<std::vector<paramSetting>> EngineParams::paramSettings(const config::ParamsConfig& params,
                                                              int64_t limit) const {
  // The visit runs over a copy and leaves the caller's record alone, while the set of given names
  // is still read from the original.
  config::ParamsConfig copy = params;
  ParamCollector c{&params.SetFields, &logger_, {}};
  copy.visit(c);
  HB_TRY(c.status);
  std::stable_sort(c.items.begin(), c.items.end(), [](const item& a, const item& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.index < b.index;
  });
  std::vector<paramSetting> out;
  out.reserve(c.items.size());
  for (auto& it : c.items) {
    // With a limit of 2 GiB, "50%" becomes "1048576k"; with a limit of 0, "80%" stays as it is.
    if (it.name == "memory_target") it.value = cgroup::ConvertPercentageToKilobytes(it.value, limit);
    out.push_back({it.name, it.value});
  }
  return out;
}

Status EngineParams::prepareChildParams(config::Manager& manager, bool childRunning) const {
  if (childRunning) {
    logger_.debug("Brumel child already running, skipping parameter configuration");
    return ok();
  }
  logger_.debug("configuring Brumel parameters before starting child");
  auto st = manager.WithConfig([this](const config::Config& cfg) { return setBrumelParams(cfg.Brumel.Params); });
  if (!st) return fail(wrap(st.error(), "failed to configure Brumel parameters"));
  logger_.debug("successfully configured Brumel parameters");
  return ok();
}

// Sends the list in sorted order and stops at the first refusal. Nothing is undone here:
// parameters already accepted stay set in the engine.
Status EngineParams::setBrumelParams(const config::ParamsConfig& params) const {
  int64_t limit = memoryLimit();
  HB_ASSIGN_OR_RETURN(auto settings, paramSettings(params, limit));
  if (adm_ == nullptr && !settings.empty()) return fail("failed to set parameter: no admin channel");
  for (const auto& s : settings) {
    // Differs only when the percentage was resolved, so the message is logged just for a real
    // adjustment.
    if (s.name == "memory_target" && s.value != params.MemoryTarget) {
      logger_.debug("adjusted memory_target based on cgroup limit",
                    {{"original", params.MemoryTarget}, {"adjusted", s.value}, {"cgroup_limit_mb", limit / 1048576}});
    }
    // Flag lists are not reset here: the worker starts from the defaults.
    if (auto r = adm_->ParamSet(s.name, adminArgument(s.value)); !r) {
      return fail(wrapf(r.error(), "failed to set parameter {}", s.name));
    }
  }
  logger_.debug("Brumel parameters configured", {{"count", static_cast<int64_t>(settings.size())}});
  return ok();
}

// For a flag list this takes two commands. If the set fails after the reset, the parameter is left
// at its default and not at its former value, so a caller that wants to restore it must have noted
// that value beforehand.
Status EngineParams::setParam(const std::string& name, const std::string& value) const {
  if (adm_ == nullptr) return fail("no admin channel");
  if (brumel::BitmapParams.count(name) != 0) {
    if (auto r = adm_->ParamReset(name); !r) return fail(r.error());
  }
  if (auto r = adm_->ParamSet(name, adminArgument(value)); !r) return fail(r.error());
  return ok();
}

Result<UndoFn> EngineParams::applyBrumelParams(const config::ParamsConfig& running, const config::ParamsConfig& next,
                                               bool connected, bool configured) const {
  // One reading serves both lists; two readings could differ and make an unchanged percentage look
  // like a change.
  int64_t limit = memoryLimit();
  HB_ASSIGN_OR_RETURN(auto runningList, paramSettings(running, limit));
  HB_ASSIGN_OR_RETURN(auto nextList, paramSettings(next, limit));

  std::map<std::string, std::string> runningMap;
  for (const auto& s : runningList) runningMap[s.name] = s.value;
  std::map<std::string, bool> inNext;
  for (const auto& s : nextList) inNext[s.name] = true;

  std::vector<paramSetting> changes;
  for (const auto& s : nextList) {
    auto it = runningMap.find(s.name);
    // Texts are compared, not the configured spelling: 10 and 10.0 both become "10" and cause no
    // command.
    if (it == runningMap.end() || it->second != s.value) changes.push_back(s);
  }
  // Lowering both bounds below the running minimum must lower the minimum
  // first, or the engine refuses a maximum below its minimum.
  auto maxIt = std::find_if(changes.begin(), changes.end(), [](auto& s) { return s.name == "thread_pool_max"; });
  auto minIt = std::find_if(changes.begin(), changes.end(), [](auto& s) { return s.name == "thread_pool_min"; });
  // Sorted order puts the maximum first. Going from 500/100 to 50/10, the new maximum 50 is below
  // the running minimum 100, so the two swap and the minimum goes first. Going to 5000/1000 there
  // is no conflict and the order stays. A value that does not parse as a number also leaves the
  // order alone.
  if (maxIt != changes.end() && minIt != changes.end() && maxIt < minIt) {
    auto runMin = runningMap.find("thread_pool_min");
    double newMax = 0, oldMin = 0;
    if (runMin != runningMap.end() && parseNumber(maxIt->value, newMax) && parseNumber(runMin->second, oldMin) &&
        newMax < oldMin) {
      std::iter_swap(maxIt, minIt);
    }
  }
  std::vector<std::string> removed;
  for (const auto& s : runningList) {
    if (!inNext.contains(s.name)) removed.push_back(s.name);
  }

  UndoFn nothing = [] {};
  if (changes.empty() && removed.empty()) return nothing;
  if (!connected || adm_ == nullptr) {
    // Before the first worker start there is nothing to change, so a closed channel is no error.
    // Once parameters were set, accepting the reload would leave the engine behind the committed
    // configuration.
    if (configured) return fail("brumel parameters cannot change while the admin connection to brumeld is down");
    // The next connect sets the parameters of the configuration committed by then.
    return nothing;
  }

  struct sentSetting {
    std::string name;
    std::string previous;
    bool wasSet = false;
  };
  auto undoLog = std::make_shared<std::vector<sentSetting>>();
  // The undo function outlives this call, so it holds a copy of the object and shares the log. The
  // copy still points to the same admin channel, which must exist when the undo runs.
  auto self = *this;
  UndoFn undo = [self, undoLog] {
    std::vector<std::string> failed;
    // Last change first, so the engine passes back through the states it already accepted: minimum
    // 10 then maximum 50 is undone as maximum 500, then minimum 100. A failure does not stop the
    // loop; the names are gathered for one log entry.
    for (auto it = undoLog->rbegin(); it != undoLog->rend(); ++it) {
      bool done = it->wasSet ? self.setParam(it->name, it->previous).has_value()
                             : self.adm_->ParamReset(it->name).has_value();
      if (!done) failed.push_back(it->name);
    }
    if (!failed.empty()) {
      self.logger_.error(
          "brumel parameters could not be put back after a refused reload, so brumeld runs values the config does not",
          {{"params", failed}});
    }
  };

  for (const auto& s : changes) {
    auto it = runningMap.find(s.name);
    bool wasSet = it != runningMap.end();
    // Noted before sending, because a flag list may be reset and then refused; the undo has to
    // cover that half-done change too.
    undoLog->push_back({s.name, wasSet ? it->second : std::string(), wasSet});
    if (auto st = setParam(s.name, s.value); !st) {
      undo();
      return fail(wrapf(st.error(), "brumel parameter {}", s.name));
    }
  }
  for (const auto& name : removed) {
    // A removed parameter was set in the running configuration, so its undo sets the old value
    // again.
    undoLog->push_back({name, runningMap[name], true});
    if (auto r = adm_->ParamReset(name); !r) {
      undo();
      return fail(wrapf(r.error(), "brumel parameter {}", name));
    }
  }
  return undo;
}

// Reads value and default from the JSON answer of param.show. Each departure from the expected
// shape becomes an error that carries the parameter's name, so callers need not handle JSON
// exceptions.
Result<std::pair<std::string, std::string>> EngineParams::showParam(const std::string& name) const {
  if (adm_ == nullptr) return fail("no admin channel");
  HB_ASSIGN_OR_RETURN(auto resp, adm_->Exec("param.show -j " + name));
  if (resp.statusCode != 200) {
    return fail(errorf("param.show {} failed with status {}: {}", name, resp.statusCode, resp.payload));
  }
  nlohmann::json arr;
  try {
    arr = nlohmann::json::parse(resp.payload);
  } catch (const std::exception& e) {
    return fail(wrapf(Error(e.what()), "param.show {}", name));
  }
  if (!arr.is_array()) return fail(wrapf(Error("answer is not a JSON array"), "param.show {}", name));
  if (arr.empty()) return fail(errorf("param.show {}: empty answer", name));
  // Only the last element of the array is read; the emptiness check above makes back() valid.
  const auto& last = arr.back();
  if (!last.is_object() || !last.contains("value") || !last["value"].is_string() || !last.contains("default") ||
      !last["default"].is_string()) {
    return fail(wrapf(Error("last element has no string value and default"), "param.show {}", name));
  }
  return std::pair{last["value"].get<std::string>(), last["default"].get<std::string>()};
}

void EngineParams::setCCCommand() const {
  auto shown = showParam("cc_command");
  if (!shown) {
    logger_.warn("could not read cc_command, BCL compiles with the default", {{"error", shown.error()}});
    return;
  }
  auto next = brumel::CCCommand(shown->first, shown->second);
  // No result means that the command stays as it is, for instance when its value already differs
  // from the default.
  if (!next) return;
  // A compiler command contains blanks, so it is quoted to travel as one argument.
  if (auto r = adm_->ParamSet("cc_command", brumeladm::Quote(*next)); !r) {
    logger_.warn("could not set cc_command, BCL compiles with the default", {{"error", r.error()}});
    return;
  }
  logger_.debug("set cc_command", {{"value", *next}});
}

// Collects the reasons before failing, so one message names both parts when both apply. A remote
// firewall address means that no embedded firewall is wanted, whatever the registries say.
Status refuseUnstarted(const config::Config& next, bool firewallBuilt, bool acmeBuilt) {
  std::vector<std::string> items;
  if (!firewallBuilt && next.Firewall.Remote.RemoteAddress.empty() &&
      std::any_of(next.VirtualRegistry.Registries.begin(), next.VirtualRegistry.Registries.end(),
                  [](const config::RegistryConfig& r) { return r.EnableFirewall; })) {
    items.push_back("the embedded firewall");
  }
  if (!acmeBuilt && !next.ACME.Domains.empty()) items.push_back("acme.domains");
  if (items.empty()) return ok();
  return fail(errorf("turning on {} needs a restart", join(items, " and ")));
}

Status applyReloadWith(const EngineParams& params, std::stop_token ctx, const config::Config& running,
                       const config::Config& next, const ReloadContext& rc) {
  // Comes before the first command, so a refusal here leaves nothing to undo.
  HB_TRY(refuseUnstarted(next, rc.firewallBuilt, rc.acmeBuilt));
  HB_ASSIGN_OR_RETURN(UndoFn undo, params.applyBrumelParams(running.Brumel.Params, next.Brumel.Params,
                                                            rc.admConnected, rc.paramsConfigured));
  if (rc.reconfigureFirewall) {
    if (auto st = rc.reconfigureFirewall(ctx, next); !st) {
      // The old configuration stays in force after a refusal, so the engine has to return to its
      // parameters.
      undo();
      return st;
    }
  }
  return ok();
}

}  // namespace harbell::service
