// SPDX-License-Identifier: MIT
// Each command file adds its subcommand to the app. The subcommand's callback
// stores the run's exit code (exit_codes.hpp) in `exit_code`.
#pragma once

#include <CLI/CLI.hpp>

namespace vesk::cli {

void register_demo(CLI::App& app, int& exit_code);
void register_identify(CLI::App& app, int& exit_code);
void register_monitor(CLI::App& app, int& exit_code);
void register_basic(CLI::App& app, int& exit_code);    // signature, decode, voices
void register_library(CLI::App& app, int& exit_code);  // library add|list|remove|stats
void register_serve(CLI::App& app, int& exit_code);

}  // namespace vesk::cli
