// SPDX-License-Identifier: MIT
// Where encoded audio comes from, read a block at a time: a file (read with
// pread, never mapped, so a file that shrinks while read gives an error
// rather than a signal), bytes in memory, or a stream that cannot seek (a
// pipe, standard input), whose first bytes may already have been read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace vesk::tool {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `len` bytes at the read position; 0 at the end. A failure (an
  // unreadable or shrunken file) is kept in error() and reads as the end.
  virtual std::size_t read(std::uint8_t* buf, std::size_t len) = 0;
  // Moves the read position; false when the source cannot seek or `pos` is
  // outside it.
  virtual bool seek(std::uint64_t pos) = 0;
  virtual std::uint64_t tell() const = 0;
  // The total length, when known.
  virtual std::optional<std::uint64_t> size() const = 0;
  // Reads exactly `len` bytes at `pos` if the source can seek there.
  bool read_at(std::uint64_t pos, std::uint8_t* buf, std::size_t len);
  // Why reading stopped early, if it did.
  const std::optional<std::string>& error() const { return error_; }

 protected:
  std::optional<std::string> error_;
};

// A regular file or any other path (a pipe, a device); fails with "no such
// file", "is a directory", "empty file" or the system's reason.
Result<std::unique_ptr<ByteSource>> open_byte_source(const std::string& path);

// Bytes in memory, borrowed for the source's life.
std::unique_ptr<ByteSource> memory_source(const std::uint8_t* data, std::size_t len);

// A stream read by `pull(buf, len)` (bytes read, 0 at the end, -1 on error),
// after the bytes in `head`, which were read from it first.
using Pull = std::function<long(std::uint8_t* buf, std::size_t len)>;
std::unique_ptr<ByteSource> stream_source(std::vector<std::uint8_t> head, Pull pull);

// Reads from `pull` until `limit` bytes or the end; the bytes and whether the
// end was reached.
struct Head {
  std::vector<std::uint8_t> bytes;
  bool complete = false;
};
Result<Head> read_head(const Pull& pull, std::size_t limit);

}  // namespace vesk::tool
