#include "base/redact.h"

#include <gtest/gtest.h>

namespace harbell {
namespace {

TEST(RedactURL, HidesPasswordsAndTokenValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://u:otelpw@collector:4318/v1", "https://u:xxxxx@collector:4318/v1"},
      {"https://user:p%40ss@host", "https://user:xxxxx@host"},
      // The last "@" ends the user information, as a URL parser reads it.
      {"https://u:a@b@host/x", "https://u:xxxxx@host/x"},
      {"https://x-access-token:ghs_abc@git.example/org/r.git", "https://x-access-token:xxxxx@git.example/org/r.git"},
      // A name given with no password, or beside an empty or placeholder
      // password, is how the URL authenticates: the secret itself, whatever
      // its length or alphabet.
      {"https://user@host/p", "https://xxxxx@host/p"},
      {"https://abcdefgh@h/r", "https://xxxxx@h/r"},
      {"https://t@h", "https://xxxxx@h"},
      {"https://abc%2Fdef@h/r?x=1", "https://xxxxx@h/r?x=1"},
      {"https://ghp_abcdefghijklmnopqrstuvwxyz0123456789@github.example/o/r.git", "https://xxxxx@github.example/o/r.git"},
      {"https://glpat-abcdefghij123456@gitlab.example/r", "https://xxxxx@gitlab.example/r"},
      {"https://0123456789abcdef0123456789abcdef01234567@h/r", "https://xxxxx@h/r"},
      // Tokens of 20 characters with no telling prefix (older GitLab and
      // other hosts' access tokens) given as the only user information.
      {"https://Xy7zAbCdEf9GhIjKlMnO@gitlab.example/o/r.git", "https://xxxxx@gitlab.example/o/r.git"},
      {"https://a1b2c3d4e5f6a7b8c9d0@h/r", "https://xxxxx@h/r"},
      {"https://deployment.automation@h/r", "https://xxxxx@h/r"},
      {"https://abcdefgh:x-oauth-basic@h/r", "https://xxxxx:xxxxx@h/r"},
      {"https://tok123:@h/r", "https://xxxxx:xxxxx@h/r"},
      {"https://ABCDEFGH:x@h/r", "https://xxxxx:xxxxx@h/r"},
      {"https://abcdefgh:X-OAuth-Token@h/r", "https://xxxxx:xxxxx@h/r"},
      {"https://alice.smith@h/r", "https://xxxxx@h/r"},
      // Beside a real password the name stays visible.
      {"https://alice.smith:s3cretpw@h/r", "https://alice.smith:xxxxx@h/r"},
      {"https://hooks.example/h?token=abc&x=1", "https://hooks.example/h?token=&x=1"},
      {"https://h/p?Access_Token=abc;api_key=k&X-Amz-Signature=s#frag", "https://h/p?Access_Token=;api_key=&X-Amz-Signature=#frag"},
      {"https://h/p?page=2&sort=asc", "https://h/p?page=2&sort=asc"},
      {"https://u:pw@h?password=pw", "https://u:xxxxx@h?password="},
      {"https://h?token", "https://h?token"},
      {"not a url", "not a url"},
      {"host:4318", "host:4318"},
      {"", ""},
      {"://u:p@h", "://u:p@h"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.in), c.want) << c.in;
}

TEST(RedactURL, FindsURLsInsideText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"[https://a:pw1@h1 https://b:pw2@h2?token=t]", "[https://a:xxxxx@h1 https://b:xxxxx@h2?token=]"},
      {"{Name:r URL:https://u:pw@h/x Weight:1}", "{Name:r URL:https://u:xxxxx@h/x Weight:1}"},
      {"map[a:https://u:pw@h]", "map[a:https://u:xxxxx@h]"},
      {"parse \"https://u:pw@h\": bad", "parse \"https://u:xxxxx@h\": bad"},
      {"no urls here: a:b@c", "no urls here: a:b@c"},
      {"://x https://u:pw@h", "://x https://u:xxxxx@h"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_urls_in(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace harbell
