// SPDX-License-Identifier: MIT
#include "block_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace vesk::tool {
namespace {

// The header: magic, version, blocks, the file's number and its data's
// bytes, in the host's order (as LMDB keeps its own); then the directory of
// kFileBlocks + 1 starts, the last one the data's end; then the data.
constexpr char kMagic[16] = {'v', 'e', 's', 'k', ' ', 'k', 'e', 'y', ' ', 'b', 'l', 'o', 'c', 'k', 's', '\n'};
// open() refuses a file with another version number, so a change to the layout of header,
// directory or data needs a new one.
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kDirectoryBytes = (std::size_t{kFileBlocks} + 1) * 8;
// The directory takes 1048577 starts of 8 bytes, 8388616 in all, so the data begins at byte
// 8388680 and even a file without postings is that long.
constexpr std::size_t kDataAt = kHeaderBytes + kDirectoryBytes;
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

// Copied whole to and from the file: 16 + 4 + 4 + 8 + 8 = 40 bytes, the rest of the 64 reserved
// being zeros.
struct Header {
  char magic[16];
  std::uint32_t version, blocks;
  std::uint64_t id, data_bytes;
};
static_assert(sizeof(Header) <= kHeaderBytes, "the header fits its room");

// Copying the bytes out rather than casting the pointer keeps this valid at any alignment.
std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes all of [data, data + len) at `at`, or says why it could not.
bool write_all(int fd, const void* data, std::size_t len, off_t at) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // pwrite may take fewer bytes than asked, so pointer, length and offset advance together. It
    // leaves the descriptor's own position alone, which lets finish() go back and fill the front
    // of the file after the data.
    const ssize_t n = ::pwrite(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

std::string block_file_name(std::uint64_t id) {
  // Seven letters of prefix, 16 digits and the closing zero need 24 bytes. The digits are
  // zero-padded: number 43 gives "blocks-000000000000002b".
  char name[32];
  std::snprintf(name, sizeof name, "blocks-%016" PRIx64, id);
  return name;
}

bool block_file_id(const std::string& name, std::uint64_t& id) {
  // 23 is the 7 of the prefix plus 16 digits. Capital digits are refused below, so a number has
  // exactly one accepted name, the one block_file_name() writes.
  if (name.size() != 23 || name.compare(0, 7, "blocks-") != 0) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 7; i < name.size(); ++i) {
    const char c = name[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    // Sixteen digits of four bits fill the 64 exactly, so nothing is shifted out.
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  id = v;
  return true;
}

std::vector<std::uint64_t> block_files_in(int folder) {
  std::vector<std::uint64_t> out;
  // closedir() closes the descriptor that fdopendir() took over, so it gets a duplicate and the
  // caller's stays open. The two share one read position, hence the rewind before reading: without
  // it a second listing would start where the first ended.
  const int fd = ::dup(folder);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    std::uint64_t id = 0;
    if (block_file_id(e->d_name, id)) out.push_back(id);
  }
  ::closedir(d);
  return out;
}

void remove_block_file(int folder, std::uint64_t id) { (void)::unlinkat(folder, block_file_name(id).c_str(), 0); }

std::uint64_t block_file_bytes(int folder, std::uint64_t id) {
  struct stat st {};
  if (::fstatat(folder, block_file_name(id).c_str(), &st, 0) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- Reading ---------------------------------------------------------------

Result<std::shared_ptr<const BlockFile>> BlockFile::open(int folder, const std::string& dir, std::uint64_t id,
                                                         bool* missing) {
  const std::string path = dir + "/" + block_file_name(id);
  if (missing != nullptr) *missing = false;
  const int fd = ::openat(folder, block_file_name(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is not there counts as missing: the index then retries in a new
    // transaction, while other errors are reported as they are.
    if (missing != nullptr) *missing = errno == ENOENT;
    return Failure{path + ": cannot open: " + std::strerror(errno)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so the reason is saved first.
    const int e = errno;
    ::close(fd);
    return Failure{path + ": cannot read: " + std::strerror(e)};
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Past this check the whole header and directory lie inside the map, so the reads below stay
  // within it.
  if (size < kDataAt) {
    ::close(fd);
    return Failure{path + ": damaged postings (cut short); reindex"};
  }
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  const int e = errno;
  ::close(fd);  // the map holds the file
  if (map == MAP_FAILED) return Failure{path + ": cannot map: " + std::strerror(e)};
  // A lookup reads a block or two of pages: reading ahead around them would
  // cache, and a fault then map, many more than it reads (as LMDB's map,
  // opened without read-ahead).
  (void)::madvise(map, static_cast<std::size_t>(size), MADV_RANDOM);
  // From here the object owns the map, so each failure return below unmaps it through the
  // destructor.
  std::shared_ptr<BlockFile> f(new BlockFile);
  f->map_ = static_cast<const std::uint8_t*>(map);
  f->size_ = static_cast<std::size_t>(size);
  Header h{};
  std::memcpy(&h, f->map_, sizeof h);
  f->directory_ = f->map_ + kHeaderBytes;
  f->data_ = f->map_ + kDataAt;
  f->data_bytes_ = h.data_bytes;
  f->id_ = h.id;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.blocks != kFileBlocks)
    return Failure{path + ": not a block file of this version; reindex"};
  // The number must match the file's name, and the data's length must agree with both the file's
  // size and the last directory entry: 100 bytes of data mean a file of 8388780. The other starts
  // are not looked at here; block() checks the two it uses.
  if (h.id != id || h.data_bytes != size - kDataAt ||
      read_u64(f->directory_ + std::size_t{8} * kFileBlocks) != h.data_bytes)
    return Failure{path + ": damaged postings (header); reindex"};
  return std::shared_ptr<const BlockFile>(std::move(f));
}

// Pointers given out by block() end with the map, so a reader must hold the shared_ptr for as long
// as it uses them.
BlockFile::~BlockFile() {
  if (map_ != nullptr) ::munmap(const_cast<std::uint8_t*>(map_), size_);
}

bool BlockFile::block(std::uint32_t block, const std::uint8_t*& data, std::size_t& len) const {
  if (block >= kFileBlocks) return false;
  // A block ends where the next one starts, and the extra last entry ends the final block. Starts
  // of 0, 0 and 12 make block 0 empty and block 1 twelve bytes long.
  const std::uint64_t from = read_u64(directory_ + std::size_t{8} * block);
  const std::uint64_t to = read_u64(directory_ + std::size_t{8} * (block + 1));
  // A start above its end would wrap the length round to a huge number, and an end past the data
  // would lead outside the map.
  if (from > to || to > data_bytes_) return false;
  data = data_ + from;
  len = static_cast<std::size_t>(to - from);
  return true;
}

// ---- Writing ---------------------------------------------------------------

Result<std::unique_ptr<BlockFileWriter>> BlockFileWriter::create(int folder, const std::string& dir) {
  struct stat like {};
  const bool has_like = ::fstatat(folder, "data.mdb", &like, 0) == 0;
  std::random_device seed;
  std::unique_ptr<BlockFileWriter> w(new BlockFileWriter);
  w->folder_ = folder;
  for (int attempt = 0; w->fd_ < 0; ++attempt) {
    w->id_ = (std::uint64_t{seed()} << 32 | seed()) | 1u;  // never 0, which means none
    w->path_ = dir + "/" + block_file_name(w->id_);
    // O_EXCL makes a number already in use fail with EEXIST instead of opening that file. The loop
    // then draws another, giving up after the ninth attempt.
    w->fd_ = ::openat(folder, block_file_name(w->id_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (w->fd_ < 0 && (errno != EEXIST || attempt == 8)) {
      // The message is built from path_, so it has to come before the path is cleared.
      const Failure f = w->fail("cannot create");
      w->path_.clear();  // nothing of its own to remove
      return f;
    }
  }
  // The mode of the data file exactly, whatever the umask.
  if (has_like) (void)::fchmod(w->fd_, like.st_mode & 0777);
  w->starts_.reserve(std::size_t{kFileBlocks} + 1);
  w->buffer_.reserve(kBufferBytes);
  return w;
}

// A finish() that fails before its close leaves fd_ open, so the unfinished file is removed here
// too.
BlockFileWriter::~BlockFileWriter() {
  if (fd_ < 0) return;  // never made, or finished
  ::close(fd_);
  remove_block_file(folder_, id_);
}

Failure BlockFileWriter::fail(const std::string& what) const {
  return Failure{path_ + ": " + what + ": " + std::strerror(errno)};
}

Result<bool> BlockFileWriter::flush() {
  if (buffer_.empty()) return true;
  // written_ already counts the buffered bytes, so the buffer belongs that much earlier: with 1500
  // written, 500 of them buffered, it goes to data offset 1000.
  const auto at = static_cast<off_t>(kDataAt + (written_ - buffer_.size()));
  if (!write_all(fd_, buffer_.data(), buffer_.size(), at)) return fail("cannot write");
  buffer_.clear();
  return true;
}

Result<bool> BlockFileWriter::add(std::uint32_t block, const std::uint8_t* data, std::size_t len) {
  // next_ is one past the last block added, so this refuses a repeated block as well as a lower
  // one.
  if (finished_ || block < next_ || block >= kFileBlocks)
    return Failure{path_ + ": block " + std::to_string(block) + " out of order"};
  // Blocks skipped since the last call get the same start as this one and so read as empty. After
  // block 2 with 40 bytes written, adding block 5 records 40 for blocks 3, 4 and 5.
  for (; next_ <= block; ++next_) starts_.push_back(written_);
  if (buffer_.size() + len > kBufferBytes) {
    Result<bool> r = flush();
    if (!r) return r;
  }
  // A block this large goes straight to the file. The buffer is empty by now, flushed just above
  // if it held anything, so written_ is also the place in the file.
  if (len >= kBufferBytes) {
    if (!write_all(fd_, data, len, static_cast<off_t>(kDataAt + written_))) return fail("cannot write");
  } else {
    buffer_.insert(buffer_.end(), data, data + len);
  }
  written_ += len;
  return true;
}

Result<bool> BlockFileWriter::finish() {
  if (finished_) return true;
  Result<bool> r = flush();
  if (!r) return r;
  // Runs one past the last block: the final entry is the data's end, which block() and open() both
  // read.
  for (; next_ <= kFileBlocks; ++next_) starts_.push_back(written_);
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.blocks = kFileBlocks;
  h.id = id_;
  h.data_bytes = written_;
  std::uint8_t head[kHeaderBytes] = {};
  std::memcpy(head, &h, sizeof h);
  // The header goes last. Until then its place does not hold the magic, and open() refuses the
  // file.
  if (!write_all(fd_, starts_.data(), kDirectoryBytes, static_cast<off_t>(kHeaderBytes)) ||
      !write_all(fd_, head, sizeof head, 0))
    return fail("cannot write");
  // The caller records this file's number in the index after finish() returns, so the contents
  // must be on disk by then.
  if (::fsync(fd_) != 0) return fail("cannot sync");
  // The file's name in its folder, durable before any index points at it.
  if (::fsync(folder_) != 0) return fail("cannot sync its folder");
  // fd_ becomes -1 even when close() fails, so the destructor neither closes it again nor removes
  // the file; the failure branch removes it itself.
  if (::close(std::exchange(fd_, -1)) != 0) {
    remove_block_file(folder_, id_);
    return fail("cannot close");
  }
  finished_ = true;
  return true;
}

}  // namespace vesk::tool
