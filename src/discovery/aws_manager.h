// EC2 implementation of peer discovery: lists the running instances,
// turns them into peer addresses and rewrites the nodes file when the set
// of peers changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/aws/config.h"
#include "src/aws/ec2.h"
#include "src/discovery/discovery.h"

namespace harbell::discovery {

struct Ec2Instance {
  std::string Id;
  std::string IpAddress;  // private address
};

// One line of the nodes file.
struct Node {
  std::string Key;    // instance id
  std::string Value;  // peer address
  bool operator==(const Node&) const = default;
};

class AwsClient {
 public:
  virtual ~AwsClient() = default;
  virtual Result<std::vector<Ec2Instance>> GetInstances(const aws::Context& ctx) = 0;
};

class AwsSdkClient : public AwsClient {
 public:
  AwsSdkClient(aws::AwsConfig config, std::vector<aws::Ec2Filter> filters, log::Logger logger);
  Result<std::vector<Ec2Instance>> GetInstances(const aws::Context& ctx) override;
  const std::string& region() const { return region_; }

 private:
  aws::AwsConfig ec2_;
  std::vector<aws::Ec2Filter> filters_;
  log::Logger logger_;
  std::string region_;
};

// The filters of DescribeInstances: running state, then the tag filters.
std::vector<aws::Ec2Filter> instanceFilters(const std::vector<TagFilter>& tags);
// The tags as the start-up log shows them.
std::string describeTags(const std::vector<TagFilter>& tags);

struct ClusterEndpoint {
  int port = 80;
  bool tls = false;
};
ClusterEndpoint clusterEndpoint(const Options& options);
// "10.0.0.1:8080", "[fd00::1]:8080", "https://10.0.0.1:443".
std::string peerAddress(const std::string& ip, const ClusterEndpoint& endpoint);

// The nodes file's content for nodes.
Result<std::string> renderNodesFile(const std::vector<Node>& nodes);

class AwsManager : public Manager {
 public:
  // The real thing: the AWS configuration from the standard chain.
  static Result<std::unique_ptr<AwsManager>> New(std::stop_token stop, log::Logger logger, const Options& options,
                                                 const std::string& dir);
  // With a given client (tests); region only for the log.
  static Result<std::unique_ptr<AwsManager>> NewWithClient(std::stop_token stop, log::Logger logger,
                                                           std::unique_ptr<AwsClient> client, std::string region,
                                                           const Options& options, const std::string& dir);

  void Maintain(std::stop_token stop) override;
  std::string NodesConfigFilePath() const override { return nodesConfigFilePath_; }

  Status fetchAndWriteNodesFile(const aws::Context& ctx);

 private:
  AwsManager(log::Logger logger, std::unique_ptr<AwsClient> client) : logger_(std::move(logger)), client_(std::move(client)) {}

  log::Logger logger_;
  std::unique_ptr<AwsClient> client_;
  std::string nodesConfigFilePath_;
  std::vector<Node> lastWrittenNodes_;  // only New and the Maintain task touch it
  int clusterPort_ = 80;
  bool clusterTLS_ = false;
  Duration interval_{};
};

}  // namespace harbell::discovery
