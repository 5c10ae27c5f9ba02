/*
 * Picks one description for each metric name that a set of counters translates to. Descriptions()
 * translates the counters, groups them into families by metric name and has describe() settle each
 * family's text. State is carried between calls: translations are reused while their counter is
 * present, the first text chosen for a metric is kept from then on, and each log message appears
 * once per metric. Descriptions() holds the mutex throughout, and describe() and logOnce() rely on
 * that.
 */
#include "otel/brumel/descriptions.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace harbell::otel::brumel {
namespace {

// The attribute keys that break a metric down into series, in the order
// that decides which one a counter is split by.
constexpr std::array<std::string_view, 8> kSplitterAttributes = {
    "failure.type", "fetch.type", "handling", "io.type", "le", "kessa3.extent_size", "kessa4.class", "status.code"};

const std::map<std::string, std::string, std::less<>>& familyDescriptions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"brumel.accounting.client.responses",
       "Number of client responses, by status code (the 2xx, 3xx, 4xx and 5xx series include the specific codes, do "
       "not sum across status.code)"},
      {"brumel.accounting.backend.responses",
       "Number of backend responses, by status code (the 2xx, 3xx, 4xx and 5xx series include the specific codes, do "
       "not sum across status.code)"},
      {"brumel.main.fetches", "Number of backend fetches, by fetch type"},
      {"brumel.kessa4.book.quill.duration_seconds.bucket",
       "Quill iterations by duration, le is the bucket upper bound in seconds"},
  };
  return table;
}

std::string splitterOf(const std::map<std::string, std::string>& attributes) {
  // The table's order decides, not the map's: a counter with both "le" and "fetch.type" is split
  // by "fetch.type".
  for (std::string_view key : kSplitterAttributes)
    if (attributes.count(std::string(key))) return std::string(key);
  return "";
}

}  // namespace

std::map<std::string, std::string> DescriptionResolver::Descriptions(const std::map<std::string, Counter>& counters,
                                                                     const Keep& keep) {
  std::lock_guard lock(mutex_);
  // The cache is rebuilt from the counters at hand, so translations of counters that have gone are
  // dropped.
  std::map<std::string, translation> previous = std::move(translations_);
  translations_.clear();
  std::map<std::string, std::vector<familyMember>> families;
  for (const auto& [name, counter] : counters) {
    if (counter.Flag == "b") continue;
    translation t;
    if (auto it = previous.find(name); it != previous.end()) {
      t = it->second;
    } else {
      auto info = ComputePrometheusInfo(name);
      // Not cached, so a name without a translation is tried again on each call.
      if (!info) continue;
      t = {info->name, splitterOf(info->attributes)};
    }
    translations_[name] = t;
    // Asked only after the translation is stored, so a filtered counter is not translated anew
    // each time.
    if (keep && !keep(t.name)) continue;
    families[t.name].push_back({name, counter.Desc, t.splitter});
  }
  std::map<std::string, std::string> out;
  for (auto& [metric, members] : families) {
    // describe() takes the first fitting member, so the order by counter name makes its choice
    // repeatable.
    std::sort(members.begin(), members.end(),
              [](const familyMember& a, const familyMember& b) { return a.counter < b.counter; });
    out[metric] = describe(metric, members);
  }
  return out;
}

std::string DescriptionResolver::describe(const std::string& metric, const std::vector<familyMember>& members) {
  std::string derived;
  std::vector<std::string> collisions;
  // A fixed text wins over whatever the counters say.
  if (auto fixed = familyDescriptions().find(metric); fixed != familyDescriptions().end()) {
    derived = fixed->second;
  } else {
    std::string splitter;
    for (const auto& m : members)
      if (!m.splitter.empty()) {
        splitter = m.splitter;
        break;
      }
    if (!splitter.empty()) {
      // In a family with a breakdown, only a member without a splitter describes the whole. If
      // none has a text, the description stays empty instead of borrowing that of a single series.
      for (const auto& m : members)
        if (m.splitter.empty() && !m.desc.empty()) {
          derived = m.desc + " (the series without " + splitter +
                    " is the aggregate, do not sum it with the breakdown)";
          break;
        }
    } else {
      std::vector<std::string> seen;
      for (const auto& m : members) {
        // Texts "A", "B", "A" leave two collisions and "A" as the description.
        if (m.desc.empty() || std::find(seen.begin(), seen.end(), m.desc) != seen.end()) continue;
        seen.push_back(m.desc);
        collisions.push_back(m.counter + " " + quote(m.desc));
      }
      if (!seen.empty()) derived = seen.front();
      // A single distinct text is shared, not contested.
      if (seen.size() < 2) collisions.clear();
    }
  }

  // A registered metric keeps its text even if the counters now suggest another; the difference is
  // only logged.
  if (auto it = chosen_.find(metric); it != chosen_.end()) {
    if (derived != it->second)
      logOnce(log::Level::kWarn, metric, "metric name description changed, keeping the one it was registered with",
              {{"registered", it->second}, {"derived", derived}});
    return it->second;
  }
  if (!collisions.empty()) {
    logOnce(log::Level::kWarn, metric, "metric name shared by counters that are not one metric, its description is arbitrary",
            {{"using", derived}, {"counters", join(collisions, ", ")}});
  } else if (derived.empty()) {
    logOnce(log::Level::kDebug, metric, "metric name has no description, no counter describes the whole family",
            {{"counters", static_cast<int64_t>(members.size())}});
  }
  // An empty text is remembered too, so a description that turns up later does not replace it.
  chosen_[metric] = derived;
  return derived;
}

void DescriptionResolver::logOnce(log::Level level, const std::string& metric, std::string_view message,
                                  log::Attrs attrs) {
  std::string key = metric;
  // The NUL keeps the metric name and the message apart, so two different pairs cannot form the
  // same key.
  key.push_back('\0');
  key.append(message);
  if (!logged_.insert(std::move(key)).second) return;
  log::Attrs all{{"name", metric}};
  for (auto& a : attrs) all.push_back(std::move(a));
  log::default_logger().log(level, message, all);
}

}  // namespace harbell::otel::brumel
