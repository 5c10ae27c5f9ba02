// The substitute engine's management state: loaded programs and labels,
// run-time parameters, TLS certificates and the worker's run state, and the
// admin commands that read and change them. Not thread-safe: one admin
// session at a time drives it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbell::rovarir {

// Reply statuses of the admin protocol.
enum StatusCode : int {
  kSyntax = 100,
  kUnknown = 101,
  kUnimplemented = 102,
  kTooFew = 104,
  kTooMany = 105,
  kParam = 106,
  kAuth = 107,
  kOK = 200,
  kCant = 300,
  kComms = 400,
  kClose = 500,
};

struct Reply {
  int status = kOK;
  std::string body;
};

// The part of the test control file that changes how commands are judged.
struct LoadRules {
  std::vector<std::string> refuse_load;    // program names, or prefixes ending in "*"
  std::vector<std::string> refuse_import;  // modules whose import fails to compile
};

// Splits one command line into words: blanks separate, double quotes group
// with backslash escapes (\\ \" \n \r \t). False on an unterminated quote or
// a bad escape.
bool splitCommand(std::string_view line, std::vector<std::string>& out);

// The admin protocol framing of one reply: "SSS LLLLLLLL\n", body, "\n".
std::string frameReply(const Reply& r);

// Where the programs the engine accepts are run: told of every load,
// switch, label, discard and parameter change the admin session makes.
class ProgramHost {
 public:
  virtual ~ProgramHost() = default;
  // A refusal's message is returned as the load's compiler message.
  virtual Result<void> load(const std::string& name, const std::string& path, const std::string& bcl_path) = 0;
  virtual void use(const std::string& name) = 0;
  virtual void label(const std::string& label, const std::string& program) = 0;
  virtual void discard(const std::string& name) = 0;
  virtual void param(const std::string& name, const std::string& value) = 0;
};

class Engine {
 public:
  // say prints one output line of the engine (with its prefix) on standard
  // output or, for errors, standard error.
  using Say = std::function<void(const std::string& line)>;
  Engine(std::string version, Say say);

  // A "-p name=value" of the command line; false with a message when the
  // parameter is unknown or the value does not suit it.
  bool setStartupParam(const std::string& setting, std::string& err);
  // Loads the program of "-f" as "boot" and makes it active.
  Reply loadBoot(const std::string& path);

  // Runs one command (already split into words).
  Reply handle(const std::vector<std::string>& argv, const LoadRules& rules);

  // Sends every current parameter to host, then keeps it informed.
  void setHost(ProgramHost* host);

  bool workerRunning() const { return running_; }
  std::string banner() const;
  void stopWorker();

 private:
  struct Program {
    std::string name;
    std::string path;
    bool label = false;
    std::string target;  // for a label: the program it points to
  };
  struct Param {
    char type;  // b i f z(size) m(size or %) x(flag list) s(string)
    std::string value;
    std::string def;
    std::string description;
  };
  struct Cert {
    std::string id;
    std::string cert_file;
    std::string key_file;
    std::string hostname;
    std::time_t not_after = 0;
  };

  Reply help();
  Reply bclLoad(const std::string& name, const std::string& path, const LoadRules& rules);
  Reply bclUse(const std::string& name);
  Reply bclLabel(const std::string& label, const std::string& name);
  Reply bclDiscard(const std::string& name);
  Reply bclList() const;
  Reply paramShow(const std::vector<std::string>& args) const;
  Reply paramSet(const std::string& name, const std::string& value);
  Reply paramReset(const std::string& name);
  Reply tlsLoad(const std::vector<std::string>& args);
  Reply tlsDiscard(const std::string& id);
  Reply tlsList() const;
  Reply start();
  Reply stop();

  Program* find(const std::string& name);
  int labelsOf(const std::string& program) const;
  bool checkValue(const Param& p, const std::string& value, std::string& err) const;
  std::string applyValue(const Param& p, const std::string& value) const;

  std::string version_;
  Say say_;
  std::vector<Program> programs_;  // in load order
  std::string active_;
  std::map<std::string, Param> params_;
  std::vector<Cert> certs_;          // committed
  std::vector<Cert> pending_loads_;  // since the last commit or rollback
  std::set<std::string> pending_discards_;
  bool running_ = false;
  ProgramHost* host_ = nullptr;
  int64_t child_pid_ = 0;
};

}  // namespace harbell::rovarir
