// Live reconfiguration of a running firewall engine: which differences
// between two firewall sections a restart alone can apply, how a refusal
// reads, and what an applied change touches. Firewall::Reconfigure
// (firewall.h) runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sentrel/configreport/configreport.h"
#include "base/error.h"

namespace harbell::sentrel::firewall {

// The kind of the error Reconfigure returns when a restart-only field or a
// remote ruleset source changed; its text is RestartRequiredError::Error().
inline constexpr ErrorKind ErrRestartRequired{"restart required"};

// A field changed when a change's Path is the field's name or lies below it
// ("Rulesets" covers "Rulesets[2].Path").
bool Changed(const std::vector<configreport::Change>& changes, std::string_view field);
// The YAML paths of the changes that only a restart can apply, in order.
std::vector<std::string> RestartFields(const std::vector<configreport::Change>& changes);
// The changes a reload report lists (those read from YAML).
std::vector<configreport::Change> Reportable(const std::vector<configreport::Change>& changes);
// The YAML paths of at most limit changes, in order.
std::vector<std::string> Paths(const std::vector<configreport::Change>& changes, size_t limit);

// The refusal of fields and sources, as an error of kind ErrRestartRequired;
// success when both lists are empty.
Status restartError(std::vector<std::string> fields, std::vector<std::string> sources);

// What an applied change touches, read from the change list.
struct changeEffects {
  bool rulesets = false;        // the rulesets are loaded again
  bool policyInputs = false;    // default_action, default_quarantine_days or a threshold
  bool preserveManifest = false;
  bool registries = false;
  bool preserveOrder = false;

  // ReloadAware handlers must drop what they derived.
  bool dropsHandlerState() const { return preserveManifest || registries || preserveOrder; }
};
changeEffects effectsOf(const std::vector<configreport::Change>& changes);

}  // namespace harbell::sentrel::firewall
