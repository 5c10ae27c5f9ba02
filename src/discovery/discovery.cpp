/*
 * Entry point of discovery: refuses disabled options, then builds the EC2 manager and returns it
 * as the general Manager, adding context to its errors.
 */
#include "src/discovery/discovery.h"

#include "src/discovery/aws_manager.h"

namespace harbell::discovery {

Result<std::unique_ptr<Manager>> New(std::stop_token stop, log::Logger logger, const Options& options,
                                     const std::string& dir) {
  if (!options.enabled) return fail("cluster discovery is not configured");
  auto m = AwsManager::New(stop, std::move(logger), options, dir);
  if (!m) return fail(wrap(m.error(), "aws discovery"));
  return std::unique_ptr<Manager>(std::move(*m));
}

}  // namespace harbell::discovery
