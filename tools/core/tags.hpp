// SPDX-License-Identifier: MIT
// The artist, title and album a file's tags give, read with TagLib.
#pragma once

#include <string>

namespace vesk::tool {

struct Tags {
  std::string artist, title, album;  // UTF-8; empty when the file has none
};

// The tags of the file at `path`; all empty when it has none or TagLib does
// not read its format. Never fails: tags are a courtesy, not the reference.
Tags read_tags(const std::string& path);

}  // namespace vesk::tool
