/*
 * Checks peer discovery against a client that plays back scripted listings, so no call reaches
 * AWS. The filter, endpoint and rendering helpers are tested directly. The manager tests go
 * through NewWithClient in a temporary directory: construction itself consumes the first reply,
 * and each later fetchAndWriteNodesFile call takes the next one, so the order of replies must
 * match the order of calls. Results are read back from the file and from captured log entries.
 */
#include "src/discovery/aws_manager.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace harbell::discovery {
namespace {

// Answers each listing from a script of replies; the last one repeats.
class ScriptedClient : public AwsClient {
 public:
  // Needs at least one reply, since GetInstances always indexes into the script.
  explicit ScriptedClient(std::vector<Result<std::vector<Ec2Instance>>> replies) : replies_(std::move(replies)) {}
  Result<std::vector<Ec2Instance>> GetInstances(const aws::Context&) override {
    // The index stops at the last reply: with six replies, calls 0 to 5 take them in turn and call
    // 6 gets number 5 again.
    auto r = replies_[std::min(calls_, replies_.size() - 1)];
    ++calls_;
    return r;
  }

 private:
  std::vector<Result<std::vector<Ec2Instance>>> replies_;
  size_t calls_ = 0;
};

// Owns a fresh directory for one test and removes it with its contents on destruction, also when
// an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/discovery_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Discovery, FiltersAndTagDescription) {
  // Covers the three shapes of a tag: with values, with a blank key, and with a key alone. The
  // blank one yields no filter, hence three filters including the running state.
  std::vector<TagFilter> tags = {{"role", {"cache", "edge"}}, {"", {"x"}}, {"cluster", {}}};
  auto f = instanceFilters(tags);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].name, "instance-state-name");
  EXPECT_EQ(f[0].values, std::vector<std::string>{"running"});
  EXPECT_EQ(f[1].name, "tag:role");
  EXPECT_EQ(f[1].values, (std::vector<std::string>{"cache", "edge"}));
  EXPECT_EQ(f[2].name, "tag-key");
  EXPECT_EQ(f[2].values, std::vector<std::string>{"cluster"});
  EXPECT_EQ(instanceFilters({}).size(), 1u);
  EXPECT_EQ(describeTags({}), "<any running instance>");
  EXPECT_EQ(describeTags({{"role", {"cache", "edge"}}, {"cluster", {}}}), "role=cache|edge, cluster=<any value>");
}

TEST(Discovery, PeerEndpointAndAddress) {
  struct Case {
    std::optional<int> http, https;
    std::string ip, want;
  };
  // HTTP beats HTTPS, an absent or zero HTTP port falls through to HTTPS, and port 80 remains when
  // neither is usable. The last case adds the brackets of IPv6.
  std::vector<Case> cases = {
      {8080, 443, "10.0.0.1", "10.0.0.1:8080"},
      {std::nullopt, 443, "10.0.0.1", "https://10.0.0.1:443"},
      {0, 8443, "10.0.0.1", "https://10.0.0.1:8443"},
      {std::nullopt, 0, "10.0.0.1", "10.0.0.1:80"},
      {8080, std::nullopt, "fd00::5", "[fd00::5]:8080"},
  };
  for (const auto& c : cases) {
    Options o;
    o.first_http_port = c.http;
    o.first_https_port = c.https;
    EXPECT_EQ(peerAddress(c.ip, clusterEndpoint(o)), c.want);
  }
}

TEST(Discovery, RendersHeaderThenNodes) {
  auto r = renderNodesFile({{"i-1", "10.0.0.1:80"}, {"i-2", "10.0.0.2:80"}});
  ASSERT_TRUE(r);
  auto lines = split(*r, "\n");
  // At least the lone "#", two nodes and the empty piece after the final newline.
  ASSERT_GE(lines.size(), 4u);
  // Finds the end of the header by its lone "#", so the test does not depend on the header's
  // wording or length.
  size_t i = 0;
  while (i < lines.size() && starts_with(lines[i], "#") && lines[i] != "#") ++i;
  ASSERT_EQ(lines[i], "#");  // the header ends with a lone "#"
  EXPECT_EQ(lines[i + 1], "i-1 = 10.0.0.1:80");
  EXPECT_EQ(lines[i + 2], "i-2 = 10.0.0.2:80");
  EXPECT_EQ(lines[i + 3], "");
  EXPECT_EQ(lines.size(), i + 4);  // one final newline
}

TEST(Discovery, WritesOnlyWhenThePeerSetChanges) {
  TempDir dir;
  std::string path = path_join(dir.path(), "aws.conf");
  // Content that construction must wipe, even though its first listing fails.
  ASSERT_TRUE(write_file_atomic(path, "stale from an earlier run\n"));
  std::vector<Result<std::vector<Ec2Instance>>> replies = {
      fail("connection refused"),                                    // New's first listing
      std::vector<Ec2Instance>{{"i-1", "10.0.0.1"}, {"i-2", "10.0.0.2"}},
      std::vector<Ec2Instance>{{"i-2", "10.0.0.2"}, {"i-1", "10.0.0.1"}},  // same set, other order
      fail("throttled"),
      std::vector<Ec2Instance>{{"i-3", "10.0.0.3"}, {"i-1", "10.0.0.1"}},
      std::vector<Ec2Instance>{},
  };
  auto cap = std::make_shared<log::CaptureHandler>();
  // The interval is left at its default, which the start-up entry below shows as 15s.
  Options o;
  o.enabled = true;
  o.first_http_port = 8080;
  auto m = AwsManager::NewWithClient({}, log::Logger(cap), std::make_unique<ScriptedClient>(replies), "eu-west-1",
                                     o, dir.path());
  // A failed first listing does not fail construction.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->NodesConfigFilePath(), path);
  EXPECT_EQ(*read_file(path), "");  // emptied at start, first listing failed
  EXPECT_TRUE(cap->has("aws_manager: initial node discovery failed, starting with an empty cluster"));
  // The start-up message is the last thing construction logs, after the warning about the listing.
  auto started = cap->entries().back();
  EXPECT_EQ(started.message, "aws_manager: discovery started");
  EXPECT_EQ(started.attr("nodes"), "0");
  EXPECT_EQ(started.attr("tags"), "<any running instance>");
  EXPECT_EQ(started.attr("interval"), "15s");

  // Takes the second reply: the set goes from empty to two peers, so the file is written.
  ASSERT_TRUE((*m)->fetchAndWriteNodesFile({}));
  std::string first = *read_file(path);
  // The leading "#\n" ties the match to the end of the header, proving that the peers follow it
  // directly and in listing order.
  EXPECT_NE(first.find("#\ni-1 = 10.0.0.1:8080\ni-2 = 10.0.0.2:8080\n"), std::string::npos) << first;

  // A marker shows whether the file is rewritten.
  ASSERT_TRUE(write_file_atomic(path, "marker"));
  // The same two peers in reverse order count as no change, so the marker survives.
  ASSERT_TRUE((*m)->fetchAndWriteNodesFile({}));
  EXPECT_EQ(*read_file(path), "marker");

  // A failed listing returns the wrapped error and leaves the file alone.
  auto failed = (*m)->fetchAndWriteNodesFile({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error fetching instances: throttled");
  EXPECT_EQ(*read_file(path), "marker");

  // i-2 is gone and i-3 is new. The expected text has i-3 first because peers are not sorted.
  ASSERT_TRUE((*m)->fetchAndWriteNodesFile({}));
  EXPECT_NE(read_file(path)->find("#\ni-3 = 10.0.0.3:8080\ni-1 = 10.0.0.1:8080\n"), std::string::npos);

  // No instance left: the header alone, no peer lines.
  ASSERT_TRUE((*m)->fetchAndWriteNodesFile({}));
  EXPECT_TRUE(ends_with(*read_file(path), "#\n"));
  // Nothing left behind by the atomic writes.
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

TEST(Discovery, MalformedInstancesNeverReachTheNodesFile) {
  TempDir dir;
  std::string path = path_join(dir.path(), "aws.conf");
  // One reply, consumed by construction. The four middle entries fail in turn on a newline in the
  // id, a newline in the address, an address that is not numeric, and an empty id.
  std::vector<Result<std::vector<Ec2Instance>>> replies = {
      std::vector<Ec2Instance>{{"i-1", "10.0.0.1"},
                               {"i-2\nextra = 1.2.3.4:1", "10.0.0.2"},
                               {"i-3", "10.0.0.3\ni-9 = 6.6.6.6"},
                               {"i-4", "not-an-address"},
                               {"", "10.0.0.5"},
                               {"i-6", "fd00::6"}},
  };
  auto cap = std::make_shared<log::CaptureHandler>();
  Options o;
  o.enabled = true;
  o.first_http_port = 8080;
  auto m = AwsManager::NewWithClient({}, log::Logger(cap), std::make_unique<ScriptedClient>(replies), "eu-west-1",
                                     o, dir.path());
  ASSERT_TRUE(m) << m.error().message();
  std::string body = *read_file(path);
  // Cuts off the header after its last "#\n"; the empty string expected at the end comes from the
  // final newline.
  auto lines = split(body.substr(body.rfind("#\n") + 2), "\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"i-1 = 10.0.0.1:8080", "i-6 = [fd00::6]:8080", ""})) << body;
  EXPECT_TRUE(cap->has("aws_manager: skipping an instance with a malformed id or address"));
}

TEST(Discovery, StartFailures) {
  Options off;
  // This is the free function New, not AwsManager::New, as the wording of the error shows. It
  // returns before the directory is touched.
  auto r = New({}, log::Logger(std::make_shared<log::CaptureHandler>()), off, "/nonexistent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cluster discovery is not configured");

  Options o;
  o.enabled = true;
  // Unlike a failed listing, a nodes file that cannot be created is fatal; open does not create
  // the missing parent directory.
  auto m = AwsManager::NewWithClient({}, log::Logger(std::make_shared<log::CaptureHandler>()),
                                     std::make_unique<ScriptedClient>(std::vector<Result<std::vector<Ec2Instance>>>{
                                         std::vector<Ec2Instance>{}}),
                                     "", o, "/nonexistent/dir");
  ASSERT_FALSE(m);
  EXPECT_TRUE(starts_with(m.error().message(), "create nodes config file \"/nonexistent/dir/aws.conf\": "))
      << m.error().message();
}

}  // namespace
}  // namespace harbell::discovery
