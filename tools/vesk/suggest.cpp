// SPDX-License-Identifier: MIT
#include "suggest.hpp"

#include <algorithm>
#include <cstddef>

namespace vesk::cli {
namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours, each counted once.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b, so row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap builds on the cell before both letters: "lsit" to "list" costs 1, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// "ls" in "list", "rm" in "remove": the word's letters in order, from the
// name's first.
bool abbreviates(const std::string& word, const std::string& name) {
  if (word.size() < 2 || name.empty() || word[0] != name[0]) return false;
  // Counts the letters of word matched so far: for "rm" in "remove", r takes it to 1 and m to 2,
  // the whole word.
  std::size_t at = 0;
  for (const char c : name)
    if (at < word.size() && c == word[at]) ++at;
  return at == word.size();
}

std::string quoted_list(const std::vector<std::string>& names, const char* last) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // `last` joins the final pair only: three names with " or " give 'a', 'b' or 'c'.
    if (i > 0) out += i + 1 == names.size() ? last : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

std::vector<std::string> close_names(const std::string& word, const std::vector<std::string>& known) {
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const std::string& name : known) {
    const std::size_t d = edit_distance(word, name);
    const bool prefix = word.size() >= 2 && name.compare(0, word.size(), word) == 0;
    // The distance must also be below the word's length, or a two-letter word would match any
    // two-letter name by replacing both letters.
    if ((d <= 2 && d < word.size()) || prefix || abbreviates(word, name)) near.emplace_back(d, name);
  }
  // Pairs sort by distance, then name, so the front holds the smallest distance and ties come out
  // alphabetically. A prefix or abbreviation match is dropped when another name is closer.
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  for (const auto& [d, name] : near)
    if (d == near.front().first) out.push_back(name);
  return out;
}

std::optional<std::string> unknown_subcommand(const CLI::App& app, int argc, const char* const* argv) {
  const CLI::App* at = &app;
  std::string where = app.get_name();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.empty() || arg[0] == '-') continue;  // the levels with subcommands take flags only
    // The filter accepts everything in order to get all the subcommands defined, not just those
    // parsed.
    const std::vector<const CLI::App*> subs = at->get_subcommands([](const CLI::App*) { return true; });
    // A command without subcommands takes the remaining words as its own arguments, so they are
    // not judged.
    if (subs.empty()) break;
    const auto found = std::find_if(subs.begin(), subs.end(), [&](const CLI::App* s) { return s->check_name(arg); });
    if (found != subs.end()) {
      // Goes one level down: in `vesk library lst`, "lst" is compared with the subcommands of
      // library.
      at = *found;
      where += " " + at->get_name();
      continue;
    }
    std::vector<std::string> names;
    for (const CLI::App* s : subs) names.push_back(s->get_name());
    const std::vector<std::string> near = close_names(arg, names);
    std::string message = where + ": '" + arg + "' is not a command";
    if (!near.empty())
      message += "; did you mean " + quoted_list(near, " or ") + "?";
    else
      message += " (the commands are " + quoted_list(names, " and ") + ")";
    return message + "\nRun with --help for more information.";
  }
  return std::nullopt;
}

}  // namespace vesk::cli
