/*
 * Checks how EC2 and ECR replies and ISO 8601 times are parsed, which credential source and region
 * a given setup leads to, and how service endpoints are resolved. Replies are string literals, and
 * the environment is a map wrapped by env_of, so results do not hang on the variables of the
 * machine running the tests. The credential cases are rows of a table; each row gets its own
 * TempDir for the shared files, then load_config runs and its outcome is compared with the row.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/aws/config.h"
#include "src/aws/ec2.h"
#include "src/aws/ecr.h"
#include "base/files.h"

namespace harbell::aws {
namespace {

// The returned function holds its own copy of the map, so it stays valid after the caller's map is
// gone. A name not in the map gives nullopt, which differs from a variable set to an empty string.
Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A directory that lives as long as the object. Files written through file() go away with it, so
// one table row never sees the files of another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/aws_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_join(path_, name);
    // EXPECT does not stop the test: after a failed write the path is still returned, and the
    // caller then works with a file that may be absent.
    EXPECT_TRUE(write_file_atomic(p, content, 0600));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Ec2Reply, ReadsInstancesInOrderAndNextToken) {
  // i-1 has an address of its own and one on its interface, i-2 has only the interface's, and i-3
  // sits in a second reservation. Together they show that nested addresses are not picked up and
  // that document order holds across reservations.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r-1</requestId>
  <reservationSet>
    <item><reservationId>r-a</reservationId><instancesSet>
      <item><instanceId>i-1</instanceId><privateIpAddress>10.0.0.1</privateIpAddress>
        <networkInterfaceSet><item><privateIpAddress>10.9.9.9</privateIpAddress></item></networkInterfaceSet>
      </item>
      <item><instanceId>i-2</instanceId>
        <networkInterfaceSet><item><privateIpAddress>10.9.9.8</privateIpAddress></item></networkInterfaceSet>
      </item>
    </instancesSet></item>
    <item><instancesSet><item><instanceId>i-3</instanceId><privateIpAddress>10.0.0.3</privateIpAddress></item></instancesSet></item>
  </reservationSet>
  <nextToken>tok-2</nextToken>
</DescribeInstancesResponse>)";
  std::string next;
  auto r = parse_describe_instances(xml, &next);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].instance_id, "i-1");
  EXPECT_EQ((*r)[0].private_ip_address, "10.0.0.1");
  EXPECT_EQ((*r)[1].instance_id, "i-2");
  EXPECT_EQ((*r)[1].private_ip_address, "");  // not the interface's address
  EXPECT_EQ((*r)[2].private_ip_address, "10.0.0.3");
  EXPECT_EQ(next, "tok-2");

  // Well-formed XML with another root element is an error, and so is a document that breaks off
  // before its end tag.
  EXPECT_FALSE(parse_describe_instances("<Response><Errors/></Response>", &next));
  EXPECT_FALSE(parse_describe_instances("<DescribeInstancesResponse>", &next));
  // Entities are never expanded from outside the document.
  auto ent = parse_describe_instances(
      "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><DescribeInstancesResponse><nextToken>&x;</nextToken>"
      "</DescribeInstancesResponse>",
      &next);
  // Refusing the document and accepting it are both fine. If it is accepted, the token must not
  // hold text from the file; "root" is a word that file normally contains.
  if (ent) {
    EXPECT_EQ(next.find("root"), std::string::npos);
  }
}

TEST(EcrReply, ReadsTokenAndExpiry) {
  auto r = parse_authorization_token(
      R"({"authorizationData":[{"authorizationToken":"QVdTOnB3","expiresAt":1.7e9,"proxyEndpoint":"https://x"}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].authorization_token, "QVdTOnB3");
  ASSERT_TRUE((*r)[0].expires_at);
  // The expiry is a JSON number in seconds since the epoch, here in exponent form: 1.7e9 is
  // 1700000000.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*(*r)[0].expires_at), 1700000000);
  // An object without the list counts as an empty answer, while text that is not JSON is an error.
  auto empty = parse_authorization_token("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(parse_authorization_token("not json"));
}

TEST(Iso8601, Forms) {
  auto t = parse_iso8601("2024-01-02T03:04:05Z");
  ASSERT_TRUE(t);
  // Midnight UTC on 2 January 2024 is 1704153600; 03:04:05 adds 11045 seconds. A result shifted by
  // whole hours would mean the time was read in the local zone.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1704164645);
  EXPECT_TRUE(parse_iso8601("2024-01-02T03:04:05.123Z"));
  // The "T" is required, and an offset other than UTC is refused rather than converted.
  EXPECT_FALSE(parse_iso8601("2024-01-02 03:04:05"));
  EXPECT_FALSE(parse_iso8601("2024-01-02T03:04:05+02:00"));
}

// Chooses the credential source without touching the network.
struct ChainCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string config;       // shared config file content ("" = none)
  std::string credentials;  // shared credentials file content
  std::string want_source;  // "" = load fails
  std::string want_key;     // access key id of static sources
  // Compared in each case that loads, so "" there means that no region may be found.
  std::string want_region;
};

TEST(CredentialChain, ChoosesSourceAndRegion) {
  // In "named profile" the two files name the same profile differently, "[profile p]" and "[p]",
  // and the region from the environment beats the file's us-west-2. Its indented line under "s3 ="
  // must be skipped without an error.
  std::vector<ChainCase> cases = {
      {"environment wins", {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_REGION", "eu-west-1"}},
       "", "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n", "environment", "AKENV", "eu-west-1"},
      {"shared credentials of the default profile", {}, "[default]\nregion = us-west-2\n",
       "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n", "shared credentials", "AKFILE",
       "us-west-2"},
      {"named profile", {{"AWS_PROFILE", "p"}, {"AWS_DEFAULT_REGION", "ap-south-1"}},
       "[profile p]\nregion = us-west-2\ns3 =\n  max_concurrent_requests = 10\n",
       "# comment\n[p]\naws_access_key_id = AKP\naws_secret_access_key = s\n", "shared credentials", "AKP",
       "ap-south-1"},
      {"missing named profile", {{"AWS_PROFILE", "nope"}}, "[default]\n", "", "", "", ""},
      {"malformed file", {}, "[default\n", "", "", "", ""},
      {"web identity from the profile", {}, "[default]\nrole_arn = arn:aws:iam::1:role/r\nweb_identity_token_file = /t\n",
       "", "web identity", "", ""},
      {"unsupported profile kind", {}, "[default]\nrole_arn = arn\nsource_profile = other\n", "", "", "", ""},
      {"web identity from the environment",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}}, "", "", "web identity", "",
       ""},
      {"container", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds"}}, "", "", "container", "", ""},
      {"container on a remote plain-HTTP host is refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}}, "", "", "", "", ""},
      {"container on another loopback address", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.3.4.5:9/c"}}, "",
       "", "container", "", ""},
      {"container on IPv6 loopback", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:9/creds"}}, "", "",
       "container", "", ""},
      {"container behind loopback-looking user information is refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1@evil.example/creds"}}, "", "", "", "", ""},
      {"container on a name that starts like loopback is refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.evil.example/creds"}}, "", "", "", "", ""},
      {"container on a user name and password before a remote host is refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:x@evil.example:80/creds"}}, "", "", "", "", ""},
      {"instance metadata", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}}, "", "", "imds", "", ""},
      {"nothing at all", {{"AWS_EC2_METADATA_DISABLED", "true"}}, "", "", "none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto vars = c.env;
    // With no file variable set, load_config looks under HOME. Pointing that at the fresh
    // directory keeps the real ~/.aws files of whoever runs the tests out of the result.
    vars["HOME"] = dir.path();
    if (!c.config.empty()) vars["AWS_CONFIG_FILE"] = dir.file("config", c.config);
    if (!c.credentials.empty()) vars["AWS_SHARED_CREDENTIALS_FILE"] = dir.file("credentials", c.credentials);
    LoadOptions opts;
    opts.getenv = env_of(vars);
    auto cfg = load_config(opts, Context{});
    if (c.want_source.empty()) {
      EXPECT_FALSE(cfg);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->credentials->source(), c.want_source);
    EXPECT_EQ(cfg->region, c.want_region);
    // Only static keys are retrieved. The other sources would have to read a token file or send a
    // request first.
    if (!c.want_key.empty()) {
      auto creds = cfg->credentials->retrieve(Context{});
      ASSERT_TRUE(creds);
      EXPECT_EQ(creds->access_key_id, c.want_key);
    }
  }
}

TEST(Endpoints, SettableAndDefaults) {
  AwsConfig cfg;
  cfg.getenv = env_of({{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}});
  cfg.region = "eu-central-1";
  // The variable for one service beats the general one, which "ecr" falls back to because it has
  // none of its own.
  EXPECT_EQ(*cfg.endpoint("ec2"), "http://127.0.0.1:1");
  EXPECT_EQ(*cfg.endpoint("ecr"), "http://127.0.0.1:2");
  // An entry in the endpoints map beats both variables.
  cfg.endpoints["ecr"] = "http://127.0.0.1:3";
  EXPECT_EQ(*cfg.endpoint("ecr"), "http://127.0.0.1:3");
  cfg.getenv = env_of({});
  cfg.endpoints.clear();
  EXPECT_EQ(*cfg.endpoint("ec2"), "https://ec2.eu-central-1.amazonaws.com");
  EXPECT_EQ(*cfg.endpoint("ecr"), "https://api.ecr.eu-central-1.amazonaws.com");
  // Without an override the EC2 address is built from the region, so an empty region leaves
  // nothing to build it from.
  cfg.region = "";
  EXPECT_FALSE(cfg.endpoint("ec2"));
}

}  // namespace
}  // namespace harbell::aws
