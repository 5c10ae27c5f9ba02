// One description per metric name of a scrape. Many engine counters land on
// one metric name with different attributes, while an instrument carries a
// single description: the resolver picks it (a fixed text for a few
// families, the aggregate's text for a breakdown, else the members' own),
// and keeps the first choice for its lifetime so repeated instrument
// creations stay consistent.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "otel/brumel/naming.h"
#include "base/log.h"

namespace harbell::otel::brumel {

class DescriptionResolver {
 public:
  using Keep = std::function<bool(std::string_view metric_name)>;

  // The description of every metric name with at least one kept counter
  // (counters with flag "b" take no part). Never fails; an empty text is a
  // valid description. Safe to call from several threads.
  std::map<std::string, std::string> Descriptions(const std::map<std::string, Counter>& counters,
                                                  const Keep& keep = nullptr);

 private:
  struct translation {
    std::string name;
    std::string splitter;
  };
  struct familyMember {
    std::string counter;
    std::string desc;
    std::string splitter;
  };

  std::string describe(const std::string& metric, const std::vector<familyMember>& members);
  void logOnce(log::Level level, const std::string& metric, std::string_view message, log::Attrs attrs);

  std::mutex mutex_;
  std::map<std::string, std::string> chosen_;
  std::set<std::string> logged_;
  // The previous scrape's translations, so a steady counter set is named once.
  std::map<std::string, translation> translations_;
};

}  // namespace harbell::otel::brumel
