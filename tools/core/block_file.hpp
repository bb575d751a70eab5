// SPDX-License-Identifier: MIT
// The candidate index's key blocks (posting_blocks.hpp) in a file of their
// own, beside LMDB's: a header, a directory of where each block starts, and
// the blocks in block order. A lookup reads its block's directory entry and
// the block itself, where a B-tree of a million blocks would first walk a
// leaf page found by binary searches: in a fresh process that leaf is a
// page fault of its own, in a warm one a few cache misses per level.
//
// A file is written whole and never changed: a rebuild or a fold writes a
// new one (named for a random number the index's meta data records in the
// same transaction that starts using it) and the old one is removed once
// that transaction commits. A process that mapped the old one reads it until
// it lets go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"

namespace vesk::tool {

// The blocks of one file: numbers 0 to kFileBlocks - 1.
constexpr std::uint32_t kFileBlocks = std::uint32_t{1} << 20;

// Block files are found through their folder opened (`folder`, a file
// descriptor), so that an index folder exchanged for a rebuilt one while a
// process has it open is still the one read and written; `dir` names it in
// messages.

// The name of the file of number `id`, and whether `name` is a block
// file's, with its number.
std::string block_file_name(std::uint64_t id);
bool block_file_id(const std::string& name, std::uint64_t& id);
// The block files in `folder`, and their removal (failures are ignored: a
// file left over is removed by a later change).
std::vector<std::uint64_t> block_files_in(int folder);
void remove_block_file(int folder, std::uint64_t id);
// The bytes of the file of number `id` in `folder`, 0 when it cannot be read.
std::uint64_t block_file_bytes(int folder, std::uint64_t id);

class BlockFile {
 public:
  // Maps the file of number `id` in `folder`, checking its header and size.
  // A missing file fails with `missing` set (a writer may have replaced it
  // since the caller's transaction began).
  static Result<std::shared_ptr<const BlockFile>> open(int folder, const std::string& dir, std::uint64_t id,
                                                       bool* missing = nullptr);
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;
  ~BlockFile();

  std::uint64_t id() const { return id_; }
  std::uint64_t bytes() const { return size_; }

  // The bytes of block `block` (len 0 for a block without postings); false
  // when the directory is damaged.
  bool block(std::uint32_t block, const std::uint8_t*& data, std::size_t& len) const;
  // Where block() reads the directory, for prefetching.
  const std::uint8_t* entry_of(std::uint32_t block) const {
    return directory_ + std::size_t{8} * (block < kFileBlocks ? block : 0);
  }

 private:
  BlockFile() = default;
  const std::uint8_t* map_ = nullptr;
  std::size_t size_ = 0;
  const std::uint8_t* directory_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t id_ = 0;
};

// Writes a new block file, blocks in ascending order; a writer dropped
// before finish() removes what it wrote.
class BlockFileWriter {
 public:
  // Creates a file of a new random number in `folder`, with the mode of
  // the index's data file there (data.mdb) when it can be read.
  static Result<std::unique_ptr<BlockFileWriter>> create(int folder, const std::string& dir);
  BlockFileWriter(const BlockFileWriter&) = delete;
  BlockFileWriter& operator=(const BlockFileWriter&) = delete;
  ~BlockFileWriter();

  std::uint64_t id() const { return id_; }
  // Appends block `block` (above every block added before).
  Result<bool> add(std::uint32_t block, const std::uint8_t* data, std::size_t len);
  // Writes the directory and header and makes the file durable.
  Result<bool> finish();

 private:
  BlockFileWriter() = default;
  Result<bool> flush();
  Failure fail(const std::string& what) const;
  int fd_ = -1, folder_ = -1;
  std::string path_;  // for messages
  std::uint64_t id_ = 0;
  std::uint32_t next_ = 0;             // blocks below it are placed
  std::vector<std::uint64_t> starts_;  // each block's start in the data, and the data's end
  std::uint64_t written_ = 0;          // data bytes written or buffered
  std::vector<std::uint8_t> buffer_;
  bool finished_ = false;
};

}  // namespace vesk::tool
