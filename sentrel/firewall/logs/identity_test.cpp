#include "sentrel/firewall/logs/identity.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/format.h"

namespace harbell::sentrel::firewall {
namespace {

std::string b64(std::string_view s, bool pad = true, bool url = false) {
  static const char* std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url64 : std64;
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

TEST(ClientIdentity, ParseCredential) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string secret, username, token;
  };
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer abc.def"}}, "abc.def", "", "abc.def"},
      {"token scheme", {{"authorization", "Token  xyz "}}, "xyz", "", "xyz"},
      {"other scheme", {{"Authorization", "Negotiate q"}}, "q", "", "q"},
      {"basic with padding", {{"Authorization", "basic " + b64("alice:secret")}}, "alice", "alice", ""},
      {"basic without padding", {{"Authorization", "BASIC " + b64("bob:pw", false)}}, "bob", "bob", ""},
      {"basic placeholder falls to token header",
       {{"Authorization", "Basic " + b64("__token__:pw")}, {"Private-Token", "pt"}}, "pt", "", "pt"},
      {"basic AWS user", {{"Authorization", "Basic " + b64("AWS:pw")}}, "", "", ""},
      {"basic empty user", {{"Authorization", "Basic " + b64(":pw")}}, "", "", ""},
      {"basic bad base64", {{"Authorization", "Basic !!!"}, {"Deploy-Token", "d"}}, "d", "", "d"},
      {"basic without colon", {{"Authorization", "Basic " + b64("nocolon")}}, "", "", ""},
      // A token as the user name is a token, not a user to name in the audit.
      {"basic token user, placeholder password",
       {{"Authorization", "Basic " + b64("tok3n:x-oauth-basic")}}, "tok3n", "", "tok3n"},
      {"basic token user, empty password", {{"Authorization", "Basic " + b64("tok3n:")}}, "tok3n", "", "tok3n"},
      {"basic token-shaped user",
       {{"Authorization", "Basic " + b64("ghp_abcdefghijklmnopqrstuvwxyz0123456789:pw")}},
       "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "", "ghp_abcdefghijklmnopqrstuvwxyz0123456789"},
      {"scheme word only", {{"Authorization", "Bearer"}}, "", "", ""},
      {"scheme word only, other case", {{"Authorization", "TOKEN"}}, "", "", ""},
      {"bare token", {{"Authorization", "rawtoken"}}, "rawtoken", "", "rawtoken"},
      {"jfrog header wins over job token", {{"Job-Token", "j"}, {"X-JFrog-Art-Api", "art"}}, "art", "", "art"},
      {"nothing", {{"Accept", "*/*"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto cred = parseCredential(h);
    EXPECT_EQ(cred.secret, c.secret);
    EXPECT_EQ(cred.username, c.username);
    EXPECT_EQ(cred.token, c.token);
  }
}

TEST(ClientIdentity, IntegratedReadsOnlyForwardedCopies) {
  auditIdentity id;
  http::Headers own;
  own.add("Authorization", "Bearer engine-credential");
  EXPECT_FALSE(id.credential(own, true).present());
  EXPECT_EQ(id.credential(own, false).token, "engine-credential");
  own.add("FW-Client-Authorization", "Bearer client");
  EXPECT_EQ(id.credential(own, true).token, "client");
  stripClientHeaders(own);
  EXPECT_FALSE(own.has("FW-Client-Authorization"));
  EXPECT_EQ(own.get("Authorization"), "Bearer engine-credential");
  EXPECT_FALSE(credentialOf(nullptr, own, false).present());
}

std::string jwt(const std::string& payload) { return b64("{\"alg\":\"none\"}", false, true) + "." + b64(payload, false, true) + ".sig"; }

TEST(ClientIdentity, HashAndClaimedUser) {
  auditIdentity id;
  clientCredential c{"alice", "alice", ""};
  std::string hash = id.credentialHash(c);
  unsigned char sum[32];
  SHA256(reinterpret_cast<const unsigned char*>("alice"), 5, sum);
  EXPECT_EQ(hash, fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", sum[0], sum[1], sum[2], sum[3], sum[4],
                              sum[5], sum[6], sum[7]));
  EXPECT_EQ(id.credentialHash({}), "");

  struct Case {
    std::string token, user;
  };
  for (const auto& t : std::vector<Case>{
           {jwt(R"({"sub":"jfrt@01abc/users/team/alice"})"), "team/alice"},
           {jwt(R"({"SUB":"jfac@x/users/bob"})"), "bob"},
           {jwt(R"({"sub":"jfRT@x/users/bob"})"), ""},
           {jwt(R"({"sub":"user@example"})"), ""},
           {jwt(R"({"sub":42})"), ""},
           {jwt("not json"), ""},
           {"a.b", ""},
       }) {
    model::AuditEntry e;
    stampEntry(&id, e, clientCredential{t.token, "", t.token});
    EXPECT_EQ(e.User, t.user) << t.token;
    EXPECT_EQ(e.CredentialHash.size(), 16u);
  }
  model::AuditEntry none;
  stampEntry(&id, none, {});
  stampEntry(nullptr, none, c);
  EXPECT_TRUE(none.CredentialHash.empty());
  EXPECT_TRUE(none.User.empty());
  // The JSON line carries the hash and the claimed user, never the secret.
  model::AuditEntry e;
  id.stamp(e, parseAuthorization("Basic " + b64("carol:hunter2")));
  EXPECT_EQ(e.ToJSON().find("hunter2"), std::string::npos);
  EXPECT_NE(e.ToJSON().find("\"user\":\"carol\""), std::string::npos);
  model::AuditEntry tok;
  id.stamp(tok, parseAuthorization("Basic " + b64("ghp_abcdefghijklmnopqrstuvwxyz0123456789:x-oauth-basic")));
  EXPECT_EQ(tok.ToJSON().find("ghp_"), std::string::npos) << tok.ToJSON();
  EXPECT_EQ(tok.CredentialHash.size(), 16u);
}

TEST(ClientIdentity, UpstreamCredentials) {
  http::Headers h;
  h.add("Authorization", "Bearer a");
  h.add("authorization", "Bearer b");
  h.add("Job-Token", "j");
  h.add("FW-Client-Private-Token", "copy");
  h.add("Accept", "x");
  auto up = UpstreamCredentials(&h);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->values("Authorization"), (std::vector<std::string>{"Bearer a", "Bearer b"}));
  EXPECT_EQ(up->get("Job-Token"), "j");
  EXPECT_FALSE(up->has("Accept"));
  EXPECT_FALSE(up->has("Private-Token"));
  http::Headers none;
  none.add("Accept", "x");
  EXPECT_FALSE(UpstreamCredentials(&none));
  EXPECT_FALSE(UpstreamCredentials(nullptr));
}

}  // namespace
}  // namespace harbell::sentrel::firewall
