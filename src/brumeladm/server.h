// The reverse admin channel: the engine connects to harbell, proves it knows
// the shared secret's challenge protocol, and then answers harbell's commands
// one at a time. Server listens on loopback, serves one engine connection at
// a time and carries every command of every thread over it, in order.
//
// Thread-safe: Run on one task; commands and getters from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "src/brumeladm/interface.h"
#include "src/brumeladm/parse.h"

namespace harbell::brumeladm {

// Error kinds a caller may want to tell apart from an engine refusal.
inline constexpr ErrorKind kCommandTimedOut{"command timed out"};
inline constexpr ErrorKind kShuttingDown{"server shutting down"};

inline constexpr const char* kEventConnected = "brumeladm.connected";
inline constexpr const char* kEventDisconnected = "brumeladm.disconnected";

class Server : public BrumeladmInterface {
 public:
  // Announces the connection's start and end (type, data). Called on the
  // server's task; it must not wait for a command of this server.
  using Publisher = std::function<void(const std::string& type, const std::map<std::string, std::string>& data)>;
  // Decides whether an accepted connection comes from the engine harbell
  // started; an error refuses it (and says why).
  using PeerCheck = std::function<Result<void>(int fd)>;

  // port 0 listens on an ephemeral port (see ListeningPort). publish may be
  // empty: then nothing is announced.
  Server(uint16_t port, std::string secret, log::Logger logger, Publisher publish, Duration cmdTimeout);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Only connections that check accepts are served; without one, every
  // loopback connection may try to authenticate. Set before Run.
  void SetPeerCheck(PeerCheck check) { peerCheck_ = std::move(check); }

  // Serves the admin port until stop is requested (no error then). Fails when
  // the port cannot be opened or accepting fails.
  Result<void> Run(std::stop_token stop) override;

  // The port actually listened on, 0 until listening. WaitListening waits
  // for it at most timeout.
  uint16_t ListeningPort() const { return listeningPort_.load(); }
  uint16_t WaitListening(Duration timeout) const;

  std::string GetBanner() const;
  std::string GetEnvironment() const;
  std::string GetVersion() const;
  Duration CommandTimeout() const { return cmdTimeout_; }

  // Commands.
  Result<BrumelResponse> Exec(const std::string& cmd) override;
  Result<BrumelResponse> Ping() override;
  Result<BrumelResponse> Status() override;
  Result<BrumelResponse> Start(Duration timeout) override;
  Result<BrumelResponse> Stop() override;
  Result<BrumelResponse> PanicShow();
  Result<BrumelResponse> PanicClear();
  Result<BrumelResponse> BCLLoad(const std::string& name, const std::string& path) override;
  Result<BrumelResponse> BCLUse(const std::string& name) override;
  Result<BrumelResponse> BCLLabel(const std::string& label, const std::string& name) override;
  Result<BrumelResponse> BCLDiscard(const std::string& name) override;
  Result<BrumelResponse> BCLList() override;
  Result<BCLListResult> BCLListStructured() override;
  Result<BrumelResponse> ParamShow(const std::string& name);
  Result<BrumelResponse> ParamSet(const std::string& name, const std::string& value) override;
  Result<BrumelResponse> ParamReset(const std::string& name) override;
  Result<BrumelResponse> TLSCertList() override;
  Result<TLSCertListResult> TLSCertListStructured() override;
  Result<BrumelResponse> TLSCertLoad(const std::string& id, const std::string& certFile,
                                     const std::string& keyFile) override;
  Result<BrumelResponse> TLSCertDiscard(const std::string& id) override;
  Result<BrumelResponse> TLSCertCommit() override;
  Result<BrumelResponse> TLSCertRollback() override;
  Result<BrumelResponse> TLSCertReload() override;

 private:
  struct Request;
  class Conn;

  Result<BrumelResponse> exec(const std::string& cmd, Duration timeout);
  Result<void> handleConnection(Conn& conn);
  Result<void> readBanner(Conn& conn);
  // Waits for the next request, or for the end of the connection or server.
  std::shared_ptr<Request> nextRequest(Conn& conn, Error& connErr);
  void publish(const char* type, const std::map<std::string, std::string>& data);
  void raiseDone();

  const uint16_t port_;
  const std::string secret_;
  const log::Logger logger_;
  const Publisher publish_;
  const Duration cmdTimeout_;
  PeerCheck peerCheck_;

  std::atomic<uint16_t> listeningPort_{0};
  mutable std::mutex listenMu_;
  mutable std::condition_variable listenCv_;

  // The queue of one between callers and the connection task.
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Request> slot_;
  bool done_ = false;
  int doneFd_ = -1;     // eventfd, readable once done
  int requestFd_ = -1;  // eventfd, readable while a request may wait

  mutable std::mutex bannerMu_;
  std::string banner_;
  bool bannerReceived_ = false;
  std::string environment_;
  std::string version_;
};

}  // namespace harbell::brumeladm
