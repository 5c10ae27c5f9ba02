// Tests' admin channel: every command of the service's view of the channel
// runs against an in-process substitute engine and is recorded, so a test
// can pin the exact command sequence. Header only; tests include it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/rovarir/engine.h"
#include "src/brumeladm/parse.h"
#include "src/brumeladm/interface.h"

namespace harbell::service::testing {

// The command methods only build a line and pass it to exec, so recording, planned failures and
// load rules apply to them alike. Run is the exception: it sends nothing.
class EngineAdmin : public brumeladm::BrumeladmInterface {
 public:
  EngineAdmin() : engine_("brumel-7.5.0 test", [](const std::string&) {}) {}

  // Read anew at each command, so a test may change it between two commands.
  rovarir::LoadRules rules;                // how the engine treats loads
  std::vector<std::string> transcript;     // every command line, in order
  // Compared with the whole line, arguments included. An entry keeps failing until the test erases
  // it.
  std::set<std::string> failing;           // lines answered as a lost channel would

  Result<brumeladm::BrumelResponse> exec(const std::string& line) {
    // Recorded before anything can fail, so the transcript also holds lines that were refused or
    // never reached the engine.
    transcript.push_back(line);
    if (failing.count(line)) return fail("server shutting down");
    std::vector<std::string> argv;
    if (!rovarir::splitCommand(line, argv)) return fail("command failed: bad quoting");
    // A status other than 200 becomes an error carrying the engine's text, so a response returned
    // from here has status 200.
    rovarir::Reply r = engine_.handle(argv, rules);
    if (r.status != 200) return fail("command failed: " + r.body);
    return brumeladm::BrumelResponse{r.status, r.body};
  }
  // The engine's own answer, outside the transcript.
  rovarir::Reply direct(const std::vector<std::string>& argv) { return engine_.handle(argv, {}); }
  // Take transcript.size() as a mark, act, then call since(mark) for the commands sent in between.
  // from must not exceed the current size.
  std::vector<std::string> since(size_t from) const { return {transcript.begin() + from, transcript.end()}; }

  Result<brumeladm::BrumelResponse> Exec(const std::string& cmd) override { return exec(cmd); }
  Result<brumeladm::BrumelResponse> ParamReset(const std::string& n) override { return exec("param.reset " + n); }
  // Arguments are joined as given, here and in the methods below. A value with blanks must arrive
  // already quoted, or splitCommand sees several arguments.
  Result<brumeladm::BrumelResponse> ParamSet(const std::string& n, const std::string& v) override {
    return exec("param.set " + n + " " + v);
  }
  Result<brumeladm::BrumelResponse> Ping() override { return exec("ping"); }
  // Returns success at once instead of running until stop is requested.
  Result<void> Run(std::stop_token) override { return {}; }
  // The time limit is dropped and does not show in the transcript.
  Result<brumeladm::BrumelResponse> Start(Duration) override { return exec("start"); }
  Result<brumeladm::BrumelResponse> Status() override { return exec("status"); }
  Result<brumeladm::BrumelResponse> Stop() override { return exec("stop"); }
  Result<brumeladm::BrumelResponse> TLSCertCommit() override { return exec("tls.cert.commit"); }
  Result<brumeladm::BrumelResponse> TLSCertDiscard(const std::string& id) override {
    return exec("tls.cert.discard " + id);
  }
  Result<brumeladm::BrumelResponse> TLSCertList() override { return exec("tls.cert.list"); }
  // Sends the same line as TLSCertList, so the transcript cannot tell the two apart. Only a
  // successful payload reaches the parser.
  Result<brumeladm::TLSCertListResult> TLSCertListStructured() override {
    HB_ASSIGN_OR_RETURN(auto r, exec("tls.cert.list"));
    return brumeladm::parseTLSCertList(r.payload);
  }
  Result<brumeladm::BrumelResponse> TLSCertLoad(const std::string& id, const std::string& c,
                                                const std::string& k) override {
    // An empty key path means the certificate file stands alone: id "a" and "/x.pem" give
    // "tls.cert.load a /x.pem", and a key "/x.key" appends " -k /x.key".
    return exec(k.empty() ? "tls.cert.load " + id + " " + c : "tls.cert.load " + id + " " + c + " -k " + k);
  }
  Result<brumeladm::BrumelResponse> TLSCertReload() override { return exec("tls.cert.reload"); }
  Result<brumeladm::BrumelResponse> TLSCertRollback() override { return exec("tls.cert.rollback"); }
  Result<brumeladm::BrumelResponse> BCLDiscard(const std::string& n) override { return exec("bcl.discard " + n); }
  Result<brumeladm::BrumelResponse> BCLLabel(const std::string& l, const std::string& n) override {
    return exec("bcl.label " + l + " " + n);
  }
  Result<brumeladm::BrumelResponse> BCLList() override { return exec("bcl.list"); }
  Result<brumeladm::BCLListResult> BCLListStructured() override {
    HB_ASSIGN_OR_RETURN(auto r, exec("bcl.list"));
    return brumeladm::parseBCLList(r.payload);
  }
  Result<brumeladm::BrumelResponse> BCLLoad(const std::string& n, const std::string& p) override {
    return exec("bcl.load " + n + " " + p);
  }
  Result<brumeladm::BrumelResponse> BCLUse(const std::string& n) override { return exec("bcl.use " + n); }

 private:
  // Keeps its state from one command to the next, and direct() sees that same state.
  rovarir::Engine engine_;
};

}  // namespace harbell::service::testing
