/*
 * Polls EC2 for running instances and keeps the engine's file of peer addresses in step with them.
 * AwsManager::New loads the AWS configuration and builds the SDK client; NewWithClient then
 * empties the file, fixes port, TLS and interval, and tries a first listing. Maintain repeats that
 * same step, fetchAndWriteNodesFile, on a timer: list, validate, format as addresses, compare with
 * lastWrittenNodes_, and write only on a difference. The path and endpoint must be set before the
 * first listing, which uses both.
 */
#include "src/discovery/aws_manager.h"

#include "src/bcl/generate.h"
#include "src/tmpl/value.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/task_group.h"

namespace harbell::discovery {
namespace {

constexpr int kPageSize = 1000;

// Lets two listings compare equal whatever order EC2 returned them in; exact duplicates collapse
// as well.
std::set<std::pair<std::string, std::string>> as_set(const std::vector<Node>& nodes) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& n : nodes) out.emplace(n.Key, n.Value);
  return out;
}

}  // namespace

AwsSdkClient::AwsSdkClient(aws::AwsConfig config, std::vector<aws::Ec2Filter> filters, log::Logger logger)
    : ec2_(std::move(config)), filters_(std::move(filters)), logger_(std::move(logger)) {
  // Read from ec2_ because config has already been moved from at this point.
  region_ = ec2_.region;
}

Result<std::vector<Ec2Instance>> AwsSdkClient::GetInstances(const aws::Context& ctx) {
  auto listed = aws::describe_instances(ec2_, filters_, kPageSize, ctx);
  if (!listed) return fail(wrap(listed.error(), "failed to get next page for instance description"));
  std::vector<Ec2Instance> out;
  for (const auto& inst : *listed) {
    // Such an instance is dropped rather than reported as an error, so it cannot fail the whole
    // listing.
    if (inst.instance_id.empty() || inst.private_ip_address.empty()) {
      logger_.warn("Skipping discovered instance with no private address", {{"instance_id", inst.instance_id}});
      continue;
    }
    out.push_back({inst.instance_id, inst.private_ip_address});
  }
  return out;
}

// EC2 requires every filter to match but accepts any one value within a filter. Role with cache
// and edge plus a bare cluster key thus selects running instances that have either role and also
// carry a cluster tag.
std::vector<aws::Ec2Filter> instanceFilters(const std::vector<TagFilter>& tags) {
  std::vector<aws::Ec2Filter> out = {{"instance-state-name", {"running"}}};
  for (const auto& t : tags) {
    // A blank key names no tag, so the entry adds no filter.
    if (t.key.empty()) continue;
    if (!t.values.empty()) {
      out.push_back({"tag:" + t.key, t.values});
    } else {
      out.push_back({"tag-key", {t.key}});
    }
  }
  return out;
}

std::string describeTags(const std::vector<TagFilter>& tags) {
  if (tags.empty()) return "<any running instance>";
  std::vector<std::string> parts;
  for (const auto& t : tags) {
    parts.push_back(t.values.empty() ? t.key + "=<any value>" : t.key + "=" + join(t.values, "|"));
  }
  return join(parts, ", ");
}

// Plain HTTP wins when both ports are set, and a port of 0 counts as unset. HTTP 0 with HTTPS 8443
// gives 8443 with TLS; neither gives 80 without TLS.
ClusterEndpoint clusterEndpoint(const Options& o) {
  if (o.first_http_port && *o.first_http_port != 0) return {*o.first_http_port, false};
  if (o.first_https_port && *o.first_https_port != 0) return {*o.first_https_port, true};
  return {80, false};
}

// Expects a bare IP address. A colon marks it as IPv6, which needs brackets to keep the port apart
// from the address.
std::string peerAddress(const std::string& ip, const ClusterEndpoint& ep) {
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string addr = fmt::format("{}:{}", host, ep.port);
  return ep.tls ? "https://" + addr : addr;
}

// Renders the nodes file. The template engine is not available to this
// component yet, so the one format is written here.
bool validInstanceId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // Explicit ASCII ranges keep the result independent of the locale. Newlines, spaces and "=" all
  // fail, so an id cannot break out of its line.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// inet_pton returns 1 only for a complete numeric address, so host names and addresses with
// trailing text fail. The buffer has room for either family and its contents are discarded.
bool validIpAddress(const std::string& ip) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// Keeps the order of nodes, so the file lists peers as EC2 returned them.
Result<std::string> renderNodesFile(const std::vector<Node>& nodes) {
  auto tpl = bcl::FetchTemplate("nodes.ini.tpl");
  if (!tpl) return fail(tpl.error());
  tmpl::List items;
  items.reserve(nodes.size());
  for (const auto& n : nodes) {
    // The record is filled while still mutable, then handed to the list as a pointer to const.
    auto rec = std::make_shared<tmpl::FieldRecord>("Node");
    rec->add_field("Key", n.Key);
    rec->add_field("Value", n.Value);
    items.emplace_back(std::shared_ptr<const tmpl::Record>(std::move(rec)));
  }
  return tpl->render(tmpl::Value(std::move(items)));
}

Result<std::unique_ptr<AwsManager>> AwsManager::New(std::stop_token stop, log::Logger logger, const Options& options,
                                                    const std::string& dir) {
  if (!options.enabled) return fail("aws discovery is not configured");
  logger.debug("aws_manager: Creating manager");
  aws::LoadOptions lo = options.aws;
  // Set on a copy, so the caller's options stay unchanged; it allows the region to come from the
  // instance metadata service.
  lo.region_from_imds = true;
  auto cfg = aws::load_config(lo, aws::Context{stop});
  if (!cfg) return fail(wrap(wrap(cfg.error(), "load aws config"), "create aws client"));
  // Copied out before cfg is moved into the client; the start-up log still needs it.
  std::string region = cfg->region;
  auto client = std::make_unique<AwsSdkClient>(std::move(*cfg), instanceFilters(options.tags), logger);
  return NewWithClient(stop, std::move(logger), std::move(client), region, options, dir);
}

Result<std::unique_ptr<AwsManager>> AwsManager::NewWithClient(std::stop_token stop, log::Logger logger,
                                                              std::unique_ptr<AwsClient> client, std::string region,
                                                              const Options& options, const std::string& dir) {
  std::unique_ptr<AwsManager> m(new AwsManager(std::move(logger), std::move(client)));
  m->nodesConfigFilePath_ = path_join(dir, "aws.conf");
  // The engine must never see peers of an earlier run: start empty.
  int fd = ::open(m->nodesConfigFilePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(errorf("create nodes config file {}: {}", quote(m->nodesConfigFilePath_), errno_text(errno)));
  }
  if (::close(fd) != 0) {
    return fail(errorf("close nodes config file {}: {}", quote(m->nodesConfigFilePath_), errno_text(errno)));
  }
  // Fixed for the manager's lifetime: every later poll builds its addresses from this one port and
  // scheme.
  ClusterEndpoint ep = clusterEndpoint(options);
  m->clusterPort_ = ep.port;
  m->clusterTLS_ = ep.tls;
  // Must be positive: with a zero interval the catch-up loop in Maintain would never end.
  m->interval_ = options.interval > Duration::zero() ? options.interval : std::chrono::seconds(15);

  // The timeout keeps an unreachable EC2 from holding up the start. A failure is only logged,
  // because Maintain lists again as soon as it runs.
  auto first = m->fetchAndWriteNodesFile(aws::Context{stop}.with_timeout(std::chrono::seconds(10)));
  if (!first) {
    m->logger_.warn("aws_manager: initial node discovery failed, starting with an empty cluster",
                    {{"error", first.error()}});
  }
  m->logger_.info("aws_manager: discovery started", {{"provider", "aws"},
                                                     {"region", region},
                                                     {"interval", m->interval_},
                                                     {"tags", describeTags(options.tags)},
                                                     {"nodes", m->lastWrittenNodes_.size()}});
  return m;
}

// On any error the previous file and lastWrittenNodes_ both stay as they were, so peers remain
// known while EC2 cannot be reached.
Status AwsManager::fetchAndWriteNodesFile(const aws::Context& ctx) {
  auto instances = client_->GetInstances(ctx);
  if (!instances) return fail(wrap(instances.error(), "error fetching instances"));
  std::vector<Node> nodes;
  nodes.reserve(instances->size());
  ClusterEndpoint ep{clusterPort_, clusterTLS_};
  for (const auto& i : *instances) {
    // Each node is one "name = address" line the engine reads: an id or an
    // address that is not what EC2 gives could add lines of its own.
    if (!validInstanceId(i.Id) || !validIpAddress(i.IpAddress)) {
      logger_.warn("aws_manager: skipping an instance with a malformed id or address", {{"instance_id", quote(i.Id)}});
      continue;
    }
    nodes.push_back({i.Id, peerAddress(i.IpAddress, ep)});
  }
  // Unchanged peers cause no write. At the start both sides are empty, so a first listing without
  // instances leaves the file at zero bytes, without even the header.
  if (as_set(nodes) == as_set(lastWrittenNodes_)) return ok();

  logger_.debug("aws_manager: nodes changed, writing new configuration file");
  auto content = renderNodesFile(nodes);
  if (!content) return fail(wrap(content.error(), "error generating nodes file"));
  // The engine reads the file at any time: a rename makes each version
  // appear whole instead of a truncated file mid-write.
  auto written = write_file_atomic(nodesConfigFilePath_, *content, 0644);
  if (!written) return fail(wrap(written.error(), "error writing nodes file"));
  // Recorded only after the write succeeded; a failed render or write therefore still counts as a
  // change and is tried again on the next poll.
  lastWrittenNodes_ = std::move(nodes);
  return ok();
}

// Polls at once, then once per interval until stop is requested.
void AwsManager::Maintain(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    auto r = fetchAndWriteNodesFile(aws::Context{stop});
    // A stop also cancels the listing in progress, and that failure is not worth an error line.
    if (!r && !stop.stop_requested()) logger_.error("aws_manager: node discovery failed", {{"error", r.error()}});
    auto wait = next - std::chrono::steady_clock::now();
    if (sleep_for(stop, std::chrono::duration_cast<Duration>(wait))) return;
    // Like a ticker: keep the period and drop ticks missed by a slow poll.
    next += interval_;
    // With a 15 s interval, a tick due at 15 s but handled at 40 s moves next to 30 and then 45,
    // so the missed tick at 30 is not made up.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
}

}  // namespace harbell::discovery
