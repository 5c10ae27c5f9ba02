// Installation tokens of a GitHub App for a git ruleset source: an RS256 app
// JWT signed with the app's private key is exchanged for an installation
// token, which is kept until five minutes before it expires. Neither the key
// nor a token ever reaches a log line or an error text. Token() is
// serialised by the source's own mutex and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "sentrel/git/config.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::git {

inline constexpr const char* kGitHubAPI = "https://api.github.com";

// Owner and repository of an http(s) repository URL (a final ".git" dropped).
Result<std::pair<std::string, std::string>> ParseGitHubRepoURL(std::string_view url);

// An RS256 JWT over the claims, with the PEM RSA private key (PKCS #1 or #8).
Result<std::string> SignRS256(std::string_view pem_key, std::string_view claims_json);

class GitHubAppTokenSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static Result<std::unique_ptr<GitHubAppTokenSource>> New(std::string name, const GitHubAppConfig& cfg,
                                                           std::string_view repo_url, log::Logger logger,
                                                           std::shared_ptr<HttpClient> client = nullptr,
                                                           Clock now = nullptr);

  // A token valid for at least five more minutes (or, after a failed
  // refresh, the cached one while it is still valid).
  Result<std::string> Token(std::stop_token stop = {});

 private:
  explicit GitHubAppTokenSource(log::Logger logger) : logger_(std::move(logger)) {}
  Result<std::string> private_key() const;
  Result<std::string> sign_jwt() const;
  struct Api {
    int status = 0;
    std::string body;
  };
  Result<Api> request(const std::string& method, const std::string& url, const std::string& jwt, std::stop_token stop);
  Result<int64_t> installation_id(const std::string& jwt, std::stop_token stop);
  struct Minted {
    std::string token;
    std::chrono::system_clock::time_point expires;
    int status = 0;
  };
  Result<Minted> request_token(const std::string& jwt, std::stop_token stop, int& status);
  Result<Minted> mint(std::stop_token stop);
  std::string prefix() const;

  std::string name_, client_id_, owner_, repo_, api_base_, key_path_, key_env_;
  std::shared_ptr<HttpClient> client_;
  log::Logger logger_;
  Clock now_;
  std::mutex mu_;
  int64_t install_id_ = 0;
  std::string token_;
  std::chrono::system_clock::time_point expires_;
};

}  // namespace harbell::sentrel::git
