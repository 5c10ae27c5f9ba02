// EC2 DescribeInstances over the query API, following every page.
#pragma once

#include <string>
#include <vector>

#include "src/aws/config.h"

namespace harbell::aws {

struct Ec2Filter {
  std::string name;
  std::vector<std::string> values;
};

// What discovery reads of an instance; either may be empty in a reply.
struct Ec2InstanceInfo {
  std::string instance_id;
  std::string private_ip_address;
};

// Lists the instances matching filters, page_size at a time, in the order
// EC2 returns them (by page, reservation and instance). A failed page fails
// the whole listing.
Result<std::vector<Ec2InstanceInfo>> describe_instances(const AwsConfig& config, const std::vector<Ec2Filter>& filters,
                                                        int page_size, const Context& ctx);

// One reply page: its instances and the continuation token ("" at the end).
Result<std::vector<Ec2InstanceInfo>> parse_describe_instances(const std::string& xml, std::string* next_token);

}  // namespace harbell::aws
