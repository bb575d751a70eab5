// SPDX-License-Identifier: MIT
// `vesk serve` hands its whole command line to vesk-serve, the same program
// with the HTTP service in it. The HTTP and TLS libraries the service needs
// take milliseconds to load and set up, which every other command would
// otherwise pay at each start. vesk-serve is looked for beside vesk (a build
// folder) and then where an installation puts it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.hpp"
#include "exit_codes.hpp"
#include "serve_command.hpp"

#ifndef VESK_SERVE_FROM_BINDIR
#  define VESK_SERVE_FROM_BINDIR "../libexec/vesk"
#endif

namespace vesk::cli {
namespace {

// The folder of the running program, or "." when it cannot be told.
std::string own_folder() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  const std::string self(path.data(), static_cast<std::size_t>(n));
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

}  // namespace

void register_serve(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("serve", kServeSummary);
  // Every argument after `serve`, --help included, is vesk-serve's to read.
  cmd->prefix_command();
  cmd->set_help_flag();
  cmd->callback([cmd, &exit_code] {
    std::vector<std::string> args{"vesk", "serve"};
    for (const std::string& a : cmd->remaining()) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string here = own_folder();
    const std::string tried[] = {here + "/vesk-serve", here + "/" VESK_SERVE_FROM_BINDIR "/vesk-serve"};
    int error = ENOENT;
    for (const std::string& path : tried) {
      std::fflush(nullptr);
      ::execv(path.c_str(), argv.data());
      if (errno != ENOENT || error == ENOENT) error = errno;
    }
    std::fprintf(stderr, "vesk serve: cannot run vesk-serve (looked for %s and %s): %s\n", tried[0].c_str(),
                 tried[1].c_str(), std::strerror(error));
    exit_code = kExitFailure;
  });
}

}  // namespace vesk::cli
