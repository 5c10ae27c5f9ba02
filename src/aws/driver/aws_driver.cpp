// Drives the AWS components against a local peer for the black-box tests:
//   aws_driver credentials
//   aws_driver discover <nodes-dir> <run-ms|stdin> [--http-port=N] [--https-port=N] [--interval-ms=N] [--tag=key=v1,v2]
//     (stdin: discovery runs until standard input ends, so a test can stop
//     it once the peer has seen what it waits for, however slow the machine)
//   aws_driver ecr <token-dir> <region>...
// Logs go to standard error. It refuses to run unless the instance metadata
// address is set or metadata is disabled, so it never reaches a real one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/aws/config.h"
#include "src/discovery/discovery.h"
#include "src/ecrtoken/ecrtoken.h"

using namespace harbell;

namespace {

int usage() {
  std::fprintf(stderr, "usage: aws_driver credentials | discover <dir> <run-ms|stdin> [flags] | ecr <dir> <region>...\n");
  return 2;
}

std::string flag(const std::string& arg, const std::string& name) {
  std::string p = "--" + name + "=";
  return starts_with(arg, p) ? arg.substr(p.size()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* imds = std::getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  const char* disabled = std::getenv("AWS_EC2_METADATA_DISABLED");
  if ((imds == nullptr || *imds == '\0') && (disabled == nullptr || std::string(disabled) != "true")) {
    std::fprintf(stderr, "aws_driver: set AWS_EC2_METADATA_SERVICE_ENDPOINT or AWS_EC2_METADATA_DISABLED=true\n");
    return 2;
  }
  log::Logger logger(std::make_shared<log::TextHandler>(log::stream_sink(stderr), log::Level::kDebug));
  std::string cmd = argv[1];

  if (cmd == "credentials") {
    aws::LoadOptions o;
    o.region_from_imds = true;
    auto cfg = aws::load_config(o, aws::Context{});
    if (!cfg) {
      logger.error("load aws config", {{"error", cfg.error()}});
      return 1;
    }
    auto creds = cfg->credentials->retrieve(aws::Context{});
    if (!creds) {
      logger.error("retrieve credentials", {{"error", creds.error()}});
      return 1;
    }
    std::printf("source=%s access_key_id=%s region=%s\n", cfg->credentials->source().c_str(),
                creds->access_key_id.c_str(), cfg->region.c_str());
    return 0;
  }

  if (cmd == "discover") {
    if (argc < 4) return usage();
    discovery::Options o;
    o.enabled = true;
    for (int i = 4; i < argc; ++i) {
      std::string a = argv[i];
      if (auto v = flag(a, "http-port"); !v.empty()) o.first_http_port = std::stoi(v);
      if (auto v = flag(a, "https-port"); !v.empty()) o.first_https_port = std::stoi(v);
      if (auto v = flag(a, "interval-ms"); !v.empty()) o.interval = std::chrono::milliseconds(std::stoi(v));
      if (auto v = flag(a, "tag"); !v.empty()) {
        auto eq = v.find('=');
        discovery::TagFilter t{v.substr(0, eq), {}};
        if (eq != std::string::npos && eq + 1 < v.size()) t.values = split(v.substr(eq + 1), ",");
        o.tags.push_back(t);
      }
    }
    std::stop_source stop;
    auto m = discovery::New(stop.get_token(), logger, o, argv[2]);
    if (!m) {
      logger.error("initialize peer discovery", {{"error", m.error()}});
      return 1;
    }
    std::jthread task([&](std::stop_token st) { (*m)->Maintain(st); });
    if (std::string(argv[3]) == "stdin") {
      char buf[256];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
    }
    task.request_stop();
    task.join();
    std::printf("%s\n", (*m)->NodesConfigFilePath().c_str());
    return 0;
  }

  if (cmd == "ecr") {
    if (argc < 4) return usage();
    auto m = ecrtoken::Manager::New(logger, argv[2]);
    if (!m) {
      logger.error("initialize ECR tokens", {{"error", m.error()}});
      return 1;
    }
    ecrtoken::TokenConfig cfg;
    for (int i = 3; i < argc; ++i) cfg.registries.push_back({true, true, "always", std::string(argv[i])});
    (*m)->Prepare(aws::Context{}, cfg);
    (*m)->Activate();
    return 0;
  }
  return usage();
}
