#include "sentrel/model/errors.h"

#include "base/format.h"

namespace harbell::sentrel::model {

std::string ValidationError::Error() const {
  std::string out;
  if (!PolicyID.empty()) out += "policy " + quote(PolicyID) + ": ";
  if (!RulesetID.empty()) out += "ruleset " + quote(RulesetID) + ": ";
  if (!RuleID.empty()) out += "rule " + quote(RuleID) + ": ";
  if (!Field.empty()) out += Field + ": ";
  out += Msg;
  if (Err) out += ": " + Err->message();
  return out;
}

harbell::Error ValidationError::AsError() const {
  if (Err) return harbell::Error(Error(), *Err).with_kind(ErrValidate);
  return harbell::Error(ErrValidate, Error());
}

ValidationError& ValidationError::at(const std::string& parent) {
  Field = Field.empty() ? parent : parent + "." + Field;
  return *this;
}

ValidationError& ValidationError::wrap(harbell::Error cause) {
  Err = std::move(cause);
  return *this;
}

ValidationError newError(ValidationCode code, std::string field, std::string message) {
  ValidationError e;
  e.Code = std::move(code);
  e.Field = std::move(field);
  e.Msg = std::move(message);
  return e;
}

}  // namespace harbell::sentrel::model
