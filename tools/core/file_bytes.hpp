// SPDX-License-Identifier: MIT
// A whole file's bytes in memory without copying: mapped when it is a
// regular file, read whole otherwise (a pipe, standard input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace vesk::tool {

class FileBytes {
 public:
  // Fails with "no such file", "is a directory", "empty file" or the system's
  // reason ("cannot open: Permission denied").
  static Result<FileBytes> open(const std::string& path);

  FileBytes(FileBytes&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), len_(std::exchange(o.len_, 0)), owned_(std::move(o.owned_)) {}
  FileBytes& operator=(FileBytes&&) = delete;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  bool mapped() const { return map_ != nullptr; }
  const std::uint8_t* data() const { return map_ != nullptr ? static_cast<const std::uint8_t*>(map_) : owned_.data(); }
  std::size_t size() const { return map_ != nullptr ? len_ : owned_.size(); }

 private:
  FileBytes() = default;

  void* map_ = nullptr;
  std::size_t len_ = 0;
  std::vector<std::uint8_t> owned_;
};

}  // namespace vesk::tool
