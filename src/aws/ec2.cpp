/*
 * Lists EC2 instances by posting form-encoded queries and reading the XML replies.
 * describe_instances builds one request per page, sends it through call_api and gives the body to
 * parse_describe_instances, which returns that page's instances and the token for the next page.
 * The loop sends each token back until a reply comes without one; if a page fails, the instances
 * gathered so far are dropped.
 */
#include "src/aws/ec2.h"

#include "src/aws/client.h"
#include "src/aws/xml.h"

namespace harbell::aws {

Result<std::vector<Ec2InstanceInfo>> parse_describe_instances(const std::string& xml, std::string* next_token) {
  HB_ASSIGN_OR_RETURN(auto doc, XmlDocument::parse(xml));
  XmlNode root = doc.root();
  // Checked first so that some other well-formed XML is not taken for a page of instances.
  if (root.name() != "DescribeInstancesResponse") {
    return fail(errorf("unexpected DescribeInstances reply element {}", quote(root.name())));
  }
  std::vector<Ec2InstanceInfo> out;
  for (const XmlNode& res : root.child("reservationSet").children("item")) {
    for (const XmlNode& inst : res.child("instancesSet").children("item")) {
      // Only the instance's own fields: network interfaces nest their own
      // privateIpAddress elements deeper down.
      out.push_back({std::string(trim(inst.child_text("instanceId"))),
                     std::string(trim(inst.child_text("privateIpAddress")))});
    }
  }
  // Trimming keeps an element that holds only blanks from counting as a token and prolonging the
  // caller's loop.
  if (next_token != nullptr) *next_token = std::string(trim(root.child_text("nextToken")));
  return out;
}

Result<std::vector<Ec2InstanceInfo>> describe_instances(const AwsConfig& config, const std::vector<Ec2Filter>& filters,
                                                        int page_size, const Context& ctx) {
  std::vector<Ec2InstanceInfo> all;
  std::string token;
  do {
    std::vector<std::pair<std::string, std::string>> params = {{"Action", "DescribeInstances"},
                                                               {"Version", "2016-11-15"}};
    for (size_t i = 0; i < filters.size(); ++i) {
      // Filters and values are numbered from 1: the second filter's first value goes out as
      // Filter.2.Value.1.
      params.emplace_back(fmt::format("Filter.{}.Name", i + 1), filters[i].name);
      for (size_t j = 0; j < filters[i].values.size(); ++j) {
        params.emplace_back(fmt::format("Filter.{}.Value.{}", i + 1, j + 1), filters[i].values[j]);
      }
    }
    params.emplace_back("MaxResults", std::to_string(page_size));
    if (!token.empty()) params.emplace_back("NextToken", token);
    ApiRequest req;
    req.service = "ec2";
    req.operation = "operation error EC2: DescribeInstances";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    req.body = form_encode(params);
    HB_ASSIGN_OR_RETURN(auto resp, call_api(config, req, ctx));
    std::string next;
    auto page = parse_describe_instances(resp.body, &next);
    if (!page) return fail(wrap(page.error(), "operation error EC2: DescribeInstances"));
    all.insert(all.end(), page->begin(), page->end());
    // Sending the same token again would ask for the same page again, so the listing stops with an
    // error. On a single page both strings are empty, which is the normal end.
    if (!next.empty() && next == token) return fail("operation error EC2: DescribeInstances: repeated next token");
    token = next;
  } while (!token.empty());
  return all;
}

}  // namespace harbell::aws
