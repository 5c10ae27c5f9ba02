// The cross-field rules of the firewall section, declared once: each is a
// condition and its message, checked at validation and printed in the JSON
// Schema.
#pragma once

#include <vector>

#include "sentrel/schema/schema.h"

namespace harbell::sentrel::firewall {

// A new list on every call.
std::vector<schema::Rule> SchemaRules();

}  // namespace harbell::sentrel::firewall
