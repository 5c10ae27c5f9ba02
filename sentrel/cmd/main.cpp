// The process entry of the standalone firewall: switches, then the program.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sentrel/cmd/program.h"

#ifndef SENTREL_VERSION
#define SENTREL_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace harbell::sentrel::cmd;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto sw = parseSwitches(args);
  if (!sw) {
    fmt::print(stderr, "{}\n{}", sw.error().message(), usage());
    return 2;
  }
  return runProgram(*sw, SENTREL_VERSION, stdout, stderr);
}
