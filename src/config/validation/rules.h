// The cross-field rules of the program's configuration records, in their
// fixed order; both the run-time checks and the JSON Schema use them.
#pragma once

#include <vector>

#include "sentrel/schema/schema.h"
#include "base/error.h"

namespace harbell::config {

// A fresh list of every rule, in rule order.
std::vector<sentrel::schema::Rule> SchemaRules();

// The message of the first rule of the record's own type that holds.
template <class T>
Status checkRules(const T& record) {
  return sentrel::schema::Check(SchemaRules(), &record);
}

}  // namespace harbell::config
