#include "src/aws/sigv4.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace harbell::aws {
namespace {

namespace fs = std::filesystem;

const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, "test"};
const SigningScope kSuiteScope{"us-east-1", "service"};

// Reads one request file of the published suite: request line, headers
// (a line starting with a blank continues the previous header with another
// value), a blank line and the body.
SignableRequest parse_req(const std::string& text) {
  SignableRequest req;
  auto lines = split(text, "\n");
  size_t i = 0;
  std::string first = lines[i++];
  auto sp = first.find(' ');
  auto proto = first.rfind(" HTTP/");
  req.method = first.substr(0, sp);
  std::string target = first.substr(sp + 1, proto - sp - 1);
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& l = lines[i];
    if (l[0] == ' ' || l[0] == '\t') {
      req.headers.push_back({req.headers.back().name, std::string(trim(l))});
      continue;
    }
    auto colon = l.find(':');
    req.headers.push_back({l.substr(0, colon), l.substr(colon + 1)});
  }
  if (i < lines.size()) {
    std::vector<std::string> rest(lines.begin() + static_cast<long>(i) + 1, lines.end());
    req.body = join(rest, "\n");
  }
  return req;
}

TEST(SigV4, PublishedSuite) {
  int cases = 0;
  for (const auto& entry : fs::recursive_directory_iterator("testdata/sigv4")) {
    if (entry.path().extension() != ".req") continue;
    std::string base = entry.path().string();
    base.resize(base.size() - 4);
    SCOPED_TRACE(base);
    auto req_text = read_file(base + ".req");
    ASSERT_TRUE(req_text);
    SignableRequest req = parse_req(*req_text);
    std::string creq = canonical_request(req, nullptr);
    EXPECT_EQ(creq, *read_file(base + ".creq"));
    ++cases;
    // The suite's two form-body cases derive .sts and .authz from a request
    // other than their .req (no Content-Length, "charset=utf8"): only their
    // canonical request is consistent with the request given.
    if (ends_with(base, "post-x-www-form-urlencoded") || ends_with(base, "post-x-www-form-urlencoded-parameters")) {
      continue;
    }
    std::string date;
    for (const auto& h : req.headers) {
      if (to_lower(h.name) == "x-amz-date") date = h.value;
    }
    EXPECT_EQ(string_to_sign(creq, date, kSuiteScope), *read_file(base + ".sts"));
    EXPECT_EQ(authorization(req, kSuiteCreds, kSuiteScope), *read_file(base + ".authz"));
  }
  EXPECT_GE(cases, 30);  // the whole suite was found, not an empty folder
}

TEST(SigV4, SignAddsDateTokenAndAuthorization) {
  SignableRequest req;
  req.method = "POST";
  req.path = "/";
  req.headers = {{"Host", "example.amazonaws.com"}, {"Authorization", "stale"}};
  Credentials creds = kSuiteCreds;
  creds.session_token = "tok";
  auto t = *parse_amz_date("20150830T123600Z");
  sign(req, creds, kSuiteScope, t);
  std::string names;
  canonical_request(req, &names);
  ASSERT_EQ(req.headers.size(), 4u);
  EXPECT_EQ(req.headers[1].value, "20150830T123600Z");
  EXPECT_EQ(req.headers[2].name, "X-Amz-Security-Token");
  EXPECT_EQ(req.headers[3].name, "Authorization");
  // The token is covered by the signature.
  EXPECT_NE(req.headers[3].value.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos)
      << req.headers[3].value;
  EXPECT_EQ(amz_date(t), "20150830T123600Z");
  EXPECT_FALSE(parse_amz_date("2015-08-30"));
}

}  // namespace
}  // namespace harbell::aws
