// SPDX-License-Identifier: MIT
// What a misspelt subcommand most likely meant: `vesk identif` is answered
// with "did you mean 'identify'?" rather than a bare parse error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vesk::cli {

// The names in `known` that `word` is likely a slip for, closest first (all
// equally close ones): an edit distance of at most two (a swap of two
// neighbours counts once), a prefix, or letters of the name in order from its
// first. Empty when none is close.
std::vector<std::string> close_names(const std::string& word, const std::vector<std::string>& known);

// When the command line names a subcommand that `app` (or the subcommand
// chosen before it) does not have, the error to print for it, naming the
// closest ones; otherwise nothing.
std::optional<std::string> unknown_subcommand(const CLI::App& app, int argc, const char* const* argv);

}  // namespace vesk::cli
