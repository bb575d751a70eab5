// SPDX-License-Identifier: MIT
// vesk: the command-line front end of the vesk_audio library. Each subcommand
// lives in its own cmd_*.cpp; `vesk --help` lists them.
#include <cstdio>
#include <exception>
#include <new>

#include "commands.hpp"
#include "exit_codes.hpp"
#include "suggest.hpp"

#ifndef VESK_VERSION
#  define VESK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace vesk::cli;
  CLI::App app{"vesk: identify music and where in it a recording starts, from audio fingerprints", "vesk"};
  app.set_version_flag("--version", "vesk " VESK_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "Exit codes: 0 ok, 1 no match, 2 usage error, 3 some input unreadable (the rest processed),\n"
      "4 reference library error, 5 other failure. `vesk COMMAND --help` describes a command.");
  int exit_code = kExitOk;
  register_demo(app, exit_code);
  register_identify(app, exit_code);
  register_monitor(app, exit_code);
  register_library(app, exit_code);
  register_serve(app, exit_code);
  register_basic(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print on stdout and succeed; every parse error is a
    // usage error, whatever CLI11's own code for it. A misspelt subcommand
    // is named, with what it was probably meant to be.
    if (const auto unknown = unknown_subcommand(app, argc, argv)) {
      std::fprintf(stderr, "%s\n", unknown->c_str());
      return kExitUsage;
    }
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  } catch (const std::bad_alloc&) {
    std::fputs("vesk: out of memory\n", stderr);
    return kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk: %s\n", e.what());
    return kExitFailure;
  }
  if (std::fflush(stdout) != 0) {
    std::fputs("vesk: cannot write the output\n", stderr);
    return kExitFailure;
  }
  return exit_code;
}
