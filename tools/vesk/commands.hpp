// SPDX-License-Identifier: MIT
// The subcommands of the vesk tool, each registered on the application.
#pragma once

#include <CLI/CLI.hpp>

void register_library(CLI::App& app, int& exit_code);
