// Validation errors of rulesets, rules, selectors and policies, and the two
// sentinel kinds of ruleset handling.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::model {

// Every validation error counts as this kind ("invalid ruleset").
inline constexpr ErrorKind ErrValidate{"invalid ruleset"};
// Every decoding failure of a ruleset file is of this kind ("decode ruleset").
inline constexpr ErrorKind ErrDecode{"decode ruleset"};

// "missing", "invalid", "conflict" or "duplicate".
using ValidationCode = std::string;
inline const ValidationCode kMissing = "missing";
inline const ValidationCode kInvalid = "invalid";
inline const ValidationCode kConflict = "conflict";
inline const ValidationCode kDuplicate = "duplicate";

// One problem found by a check: which policy, ruleset, rule and field, what
// kind, the message and the underlying cause.
struct ValidationError {
  std::string PolicyID;
  std::string RulesetID;
  std::string RuleID;
  std::string Field;
  ValidationCode Code;
  std::string Msg;
  std::optional<harbell::Error> Err;

  // "policy %q: ruleset %q: rule %q: field: message: cause", each prefix
  // only when set.
  std::string Error() const;
  // The error as a harbell::Error of kind ErrValidate whose cause is Err.
  harbell::Error AsError() const;

  // Moves the error below a parent path: the field becomes "parent.field".
  ValidationError& at(const std::string& parent);
  ValidationError& wrap(harbell::Error cause);
};

// A new validation error; message is already formatted.
ValidationError newError(ValidationCode code, std::string field, std::string message);

using ValidationErrors = std::vector<ValidationError>;

}  // namespace harbell::sentrel::model
