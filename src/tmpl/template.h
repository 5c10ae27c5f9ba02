// A text-template engine with double-brace actions: text is copied, actions
// between "{{" and "}}" print values, bind variables and steer the output
// (if / else if / else, range, with, break, continue, end). "{{- " and " -}}"
// remove the white space before or after an action; "{{/* ... */}}" is a
// comment. Functions: and, or, not, eq, ne, lt, le, gt, ge, len, index,
// print, printf, println, plus the caller's own given at parse time.
//
// Values print unescaped: strings as they are, integers in decimal, booleans
// as true/false, floats in the shortest form that reads back exactly (with an
// exponent from 1e+06 on and below 1e-04), an absent value as "<no value>".
//
// A parsed Template is immutable and may be executed from several threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "src/tmpl/value.h"

namespace harbell::tmpl {

// A function callable from actions: its evaluated arguments in, one value out.
using Func = std::function<Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

class Template {
 public:
  // Parses text as the template called name. Function names are resolved
  // here: one that is neither built in nor in funcs fails the parse.
  // Errors read "template: NAME:LINE: ...".
  static Result<Template> parse(std::string name, std::string_view text, FuncMap funcs = {});

  const std::string& name() const;

  // Renders with data as the root value ("." and "$"), appending to out.
  // Errors read "template: NAME:LINE: executing \"NAME\" at <ACTION>: ...".
  Status execute(std::string& out, const Value& data) const;
  Result<std::string> render(const Value& data) const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The text of a value as actions print it.
std::string to_text(const Value& v);

}  // namespace harbell::tmpl
