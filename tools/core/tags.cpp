// SPDX-License-Identifier: MIT
#include "tags.hpp"

#include <taglib/fileref.h>
#include <taglib/tag.h>

namespace vesk::tool {
namespace {

// Tags are shown on one line: control characters become spaces, and a
// tag of absurd length is cut.
std::string clean(const TagLib::String& s) {
  std::string out = s.to8Bit(true);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  constexpr std::size_t kMax = 1024;
  if (out.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    out.resize(cut);
  }
  return out;
}

}  // namespace

Tags read_tags(const std::string& path) {
  Tags t;
  try {
    TagLib::FileRef f(path.c_str(), false);
    if (f.isNull() || f.tag() == nullptr) return t;
    t.artist = clean(f.tag()->artist());
    t.title = clean(f.tag()->title());
    t.album = clean(f.tag()->album());
  } catch (...) {  // a file TagLib cannot read has no tags for us
    t = Tags{};
  }
  return t;
}

}  // namespace vesk::tool
