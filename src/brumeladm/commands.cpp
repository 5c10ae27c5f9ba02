// The engine commands harbell uses, one method each.
#include <algorithm>

#include "src/brumeladm/server.h"

namespace harbell::brumeladm {

// Sends cmd as it stands. Like nearly all methods here it waits at most cmdTimeout_; Start is the
// exception.
Result<BrumelResponse> Server::Exec(const std::string& cmd) { return exec(cmd, cmdTimeout_); }
Result<BrumelResponse> Server::Ping() { return exec("ping", cmdTimeout_); }
Result<BrumelResponse> Server::Status() { return exec("status", cmdTimeout_); }
// The caller's timeout can lengthen the wait but not shorten it: with cmdTimeout_ at 60 seconds, a
// timeout of 600 gives 600 and one of 10 gives 60.
Result<BrumelResponse> Server::Start(Duration timeout) { return exec("start", std::max(timeout, cmdTimeout_)); }
Result<BrumelResponse> Server::Stop() { return exec("stop", cmdTimeout_); }
Result<BrumelResponse> Server::PanicShow() { return exec("panic.show", cmdTimeout_); }
Result<BrumelResponse> Server::PanicClear() { return exec("panic.clear", cmdTimeout_); }

// Both arguments go into the command line as given, separated by single blanks; any quoting is up
// to the caller.
Result<BrumelResponse> Server::BCLLoad(const std::string& name, const std::string& path) {
  return exec(fmt::format("bcl.load {} {}", name, path), cmdTimeout_);
}
Result<BrumelResponse> Server::BCLUse(const std::string& name) { return exec("bcl.use " + name, cmdTimeout_); }
Result<BrumelResponse> Server::BCLLabel(const std::string& label, const std::string& name) {
  return exec(fmt::format("bcl.label {} {}", label, name), cmdTimeout_);
}
Result<BrumelResponse> Server::BCLDiscard(const std::string& name) {
  return exec("bcl.discard " + name, cmdTimeout_);
}
Result<BrumelResponse> Server::BCLList() { return exec("bcl.list", cmdTimeout_); }

// Sends the same command as BCLList. A failed command returns its error before any parsing, so an
// error from here may come from the channel or from the listing's text.
Result<BCLListResult> Server::BCLListStructured() {
  HB_ASSIGN_OR_RETURN(auto resp, exec("bcl.list", cmdTimeout_));
  return parseBCLList(resp.payload);
}

// An empty name sends the bare command, without a trailing blank or an argument.
Result<BrumelResponse> Server::ParamShow(const std::string& name) {
  return exec(name.empty() ? std::string("param.show") : "param.show " + name, cmdTimeout_);
}
Result<BrumelResponse> Server::ParamSet(const std::string& name, const std::string& value) {
  return exec(fmt::format("param.set {} {}", name, value), cmdTimeout_);
}
Result<BrumelResponse> Server::ParamReset(const std::string& name) { return exec("param.reset " + name, cmdTimeout_); }

Result<BrumelResponse> Server::TLSCertList() { return exec("tls.cert.list", cmdTimeout_); }

// Two kinds of failure come back the same way, as with BCLListStructured: the command's own error,
// or a certificate line that does not parse.
Result<TLSCertListResult> Server::TLSCertListStructured() {
  HB_ASSIGN_OR_RETURN(auto resp, exec("tls.cert.list", cmdTimeout_));
  return parseTLSCertList(resp.payload);
}

// An empty keyFile leaves out the -k option altogether, so that the command does not end in an
// option without its value.
Result<BrumelResponse> Server::TLSCertLoad(const std::string& id, const std::string& certFile,
                                           const std::string& keyFile) {
  if (keyFile.empty()) return exec(fmt::format("tls.cert.load {} {}", id, certFile), cmdTimeout_);
  return exec(fmt::format("tls.cert.load {} {} -k {}", id, certFile, keyFile), cmdTimeout_);
}
Result<BrumelResponse> Server::TLSCertDiscard(const std::string& id) {
  return exec("tls.cert.discard " + id, cmdTimeout_);
}
Result<BrumelResponse> Server::TLSCertCommit() { return exec("tls.cert.commit", cmdTimeout_); }
Result<BrumelResponse> Server::TLSCertRollback() { return exec("tls.cert.rollback", cmdTimeout_); }
Result<BrumelResponse> Server::TLSCertReload() { return exec("tls.cert.reload", cmdTimeout_); }

}  // namespace harbell::brumeladm
