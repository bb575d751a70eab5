// SPDX-License-Identifier: MIT
// A file opened by a path that was checked: every folder on the way is
// opened from the one before without following symbolic links, so a link
// put in place after the check cannot send the reading elsewhere. The file
// is then read through /proc/self/fd, which names the opened file itself.
#pragma once

#include <cstdint>
#include <string>

#include "result.hpp"

namespace vesk::tool {

class HeldFile {
 public:
  // `path` must be absolute, without "." or ".." and without symbolic links
  // (as std::filesystem::canonical gives it). Fails with "changed since it
  // was checked (a symbolic link on its way)", "not a regular file" or the
  // system's reason.
  static Result<HeldFile> open(const std::string& path);

  HeldFile(HeldFile&& o) noexcept;
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // A path that opens this very file while it is held.
  std::string path() const;
  std::int64_t size() const { return size_; }
  std::int64_t mtime_ns() const { return mtime_ns_; }

 private:
  HeldFile() = default;
  int fd_ = -1;
  std::int64_t size_ = 0, mtime_ns_ = 0;
};

}  // namespace vesk::tool
