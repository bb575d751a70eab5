// SPDX-License-Identifier: MIT
// The files named on a command line, folders walked recursively. Symbolic
// links are followed, each folder is walked once (a link back up the tree
// is a loop, not a second walk), and whatever the walk passes over is
// named with the reason: a folder it cannot read, a broken link, a loop, a
// special file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace vesk::tool {

// A file's modification time in ns since the epoch, as the library records it.
std::int64_t mtime_ns(const struct stat& st);

struct WalkedFile {
  std::string path;
  bool named = false;          // given as it is, not found in a folder
  std::int64_t size = -1;      // -1 when it cannot be looked at
  std::int64_t mtime_ns = -1;  // modification time, ns since the epoch
};

struct WalkSkip {
  std::string path, reason;
};

struct Walk {
  std::vector<WalkedFile> files;  // each argument in turn; a folder's files by path
  std::vector<WalkSkip> skipped;
};

// `-` (standard input) and every argument that is not a folder are kept as
// named, unchecked: reading them says what is wrong.
Walk walk_paths(const std::vector<std::string>& args);

}  // namespace vesk::tool
