// What the service needs of the admin channel, so that its engine handling
// can be tested against a fake. Server implements it.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "src/brumeladm/parse.h"

namespace harbell::brumeladm {

// One reply of the engine. Status 200 means success.
struct BrumelResponse {
  int statusCode = 0;
  std::string payload;

  int StatusCode() const { return statusCode; }
  const std::string& Payload() const { return payload; }
};

// Every method sends one command line and waits for its reply: a reply with
// status 200 comes back as a value, anything else as an error ("command
// failed: <engine's payload>", "command timed out", "server shutting down").
// Thread-safe: commands from several threads are carried one at a time.
class BrumeladmInterface {
 public:
  virtual ~BrumeladmInterface() = default;
  virtual Result<BrumelResponse> Exec(const std::string& cmd) = 0;
  virtual Result<BrumelResponse> ParamReset(const std::string& name) = 0;
  virtual Result<BrumelResponse> ParamSet(const std::string& name, const std::string& value) = 0;
  virtual Result<BrumelResponse> Ping() = 0;
  virtual Result<void> Run(std::stop_token stop) = 0;
  virtual Result<BrumelResponse> Start(Duration timeout) = 0;
  virtual Result<BrumelResponse> Status() = 0;
  virtual Result<BrumelResponse> Stop() = 0;
  virtual Result<BrumelResponse> TLSCertCommit() = 0;
  virtual Result<BrumelResponse> TLSCertDiscard(const std::string& id) = 0;
  virtual Result<BrumelResponse> TLSCertList() = 0;
  virtual Result<TLSCertListResult> TLSCertListStructured() = 0;
  virtual Result<BrumelResponse> TLSCertLoad(const std::string& id, const std::string& certFile,
                                             const std::string& keyFile) = 0;
  virtual Result<BrumelResponse> TLSCertReload() = 0;
  virtual Result<BrumelResponse> TLSCertRollback() = 0;
  virtual Result<BrumelResponse> BCLDiscard(const std::string& name) = 0;
  virtual Result<BrumelResponse> BCLLabel(const std::string& label, const std::string& name) = 0;
  virtual Result<BrumelResponse> BCLList() = 0;
  virtual Result<BCLListResult> BCLListStructured() = 0;
  virtual Result<BrumelResponse> BCLLoad(const std::string& name, const std::string& path) = 0;
  virtual Result<BrumelResponse> BCLUse(const std::string& name) = 0;
};

}  // namespace harbell::brumeladm
