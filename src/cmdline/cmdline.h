// The program's switch parser. Switches take one or two dashes; a value
// switch takes its value after "=" or as the next argument; a boolean switch
// takes a value only after "=" and alone means on. Parsing stops at the first
// argument that is not a switch, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harbell::cmdline {

class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  // Declares a switch bound to *target (which keeps its value unless given).
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string placeholder, std::string help);

  enum class Outcome {
    kOk,     // every switch parsed; the rest of the arguments is in Rest()
    kHelp,   // "-h" or "-help" was given
    kError,  // Complaint() says what was wrong
  };
  // Parses the arguments after the program name.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& Complaint() const { return complaint_; }
  const std::vector<std::string>& Rest() const { return rest_; }
  // The usage listing: the switches sorted by name, each with its help text.
  std::string Usage() const;

 private:
  struct Switch {
    std::string name;
    bool* flag = nullptr;         // boolean switch
    std::string* value = nullptr;  // value switch
    std::string placeholder;
    std::string help;
  };
  const Switch* find(std::string_view name) const;

  std::string program_;
  std::vector<Switch> switches_;
  std::string complaint_;
  std::vector<std::string> rest_;
};

}  // namespace harbell::cmdline
