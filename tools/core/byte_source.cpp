// SPDX-License-Identifier: MIT
#include "byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace vesk::tool {
namespace {

// Serves a regular file, a range of memory or a forward-only stream through one interface of read,
// seek and tell. open_byte_source() chooses by the path's type: a regular file is read at explicit
// offsets up to the size it had when opened, anything else but a folder becomes a pull function
// behind a stream source. To tell an empty stream, read_head() takes its first byte, which is then
// handed back as the stream's head. A failed read is kept in error_ and looks like the end, so a
// caller that gets 0 has to look at error() to tell the two apart.
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::error_code(err, std::generic_category()).message();
}

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

  std::size_t read(std::uint8_t* buf, std::size_t len) override {
    if (error_ || pos_ >= size_) return 0;
    // Bounded by the size at opening: bytes appended to the file later are not read.
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - pos_));
    std::size_t done = 0;
    while (done < len) {
      const ssize_t got = ::pread(fd_, buf + done, len - done, static_cast<off_t>(pos_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error_ = errno_text("cannot read", errno);
        break;
      }
      if (got == 0) {
        // The file was this long when it was opened.
        error_ = "the file shrank while it was read (" + std::to_string(pos_ + done) + " of " + std::to_string(size_) +
                 " bytes left)";
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    // Bytes that arrived before a failure still count and are returned; the next call then gives
    // 0.
    pos_ += done;
    return done;
  }
  bool seek(std::uint64_t pos) override {
    // The end itself is a valid position, where a read gives 0.
    if (pos > size_) return false;
    pos_ = pos;
    return true;
  }
  std::uint64_t tell() const override { return pos_; }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}
  std::size_t read(std::uint8_t* buf, std::size_t len) override {
    // seek() and read() keep pos_ at or below len_, so the subtraction cannot wrap.
    const std::size_t n = std::min(len, len_ - pos_);
    if (n > 0) std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  bool seek(std::uint64_t pos) override {
    if (pos > len_) return false;
    pos_ = static_cast<std::size_t>(pos);
    return true;
  }
  std::uint64_t tell() const override { return pos_; }
  std::optional<std::uint64_t> size() const override { return len_; }

 private:
  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
};

// Gives out the head first, then what the pull function brings. One read never joins the two, so
// it may return fewer bytes than asked although more follow.
class StreamSource final : public ByteSource {
 public:
  StreamSource(std::vector<std::uint8_t> head, Pull pull) : head_(std::move(head)), pull_(std::move(pull)) {}
  std::size_t read(std::uint8_t* buf, std::size_t len) override {
    if (at_ < head_.size()) {
      const std::size_t n = std::min(len, head_.size() - at_);
      std::memcpy(buf, head_.data() + at_, n);
      at_ += n;
      pos_ += n;
      // Swapping with an empty vector frees the head's memory, which clear() would keep. With
      // those bytes gone, seek() refuses every position from here on, even 0.
      if (at_ == head_.size()) std::vector<std::uint8_t>().swap(head_), at_ = 0, drained_ = true;
      return n;
    }
    if (error_ || ended_) return 0;
    const long got = pull_(buf, len);
    if (got < 0) {
      error_ = "cannot read the stream";
      return 0;
    }
    // The end is remembered so that the pull function is not asked again; a terminal, for one,
    // could give more after it.
    if (got == 0) ended_ = true;
    pos_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  // Only within the bytes still held from the head.
  bool seek(std::uint64_t pos) override {
    // With a head of 64 bytes and 10 of them read, seek(0) works; once all 64 are read it does
    // not.
    if (drained_ || pos > head_.size()) return false;
    at_ = static_cast<std::size_t>(pos);
    pos_ = pos;
    return true;
  }
  std::uint64_t tell() const override { return pos_; }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

 private:
  std::vector<std::uint8_t> head_;
  std::size_t at_ = 0;
  bool drained_ = false;
  bool ended_ = false;
  std::uint64_t pos_ = 0;
  Pull pull_;
};

}  // namespace

bool ByteSource::read_at(std::uint64_t pos, std::uint8_t* buf, std::size_t len) {
  // The read position is moved for good: it ends up after the bytes read, also when the source
  // ends early and this returns false.
  if (!seek(pos)) return false;
  std::size_t done = 0;
  while (done < len) {
    const std::size_t got = read(buf + done, len - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

Result<std::unique_ptr<ByteSource>> open_byte_source(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path before the last is not a folder, so the file cannot
    // exist either.
    if (errno == ENOENT || errno == ENOTDIR) return Failure{"no such file"};
    return Failure{errno_text("cannot open", errno)};
  }
  // Opening a folder for reading would succeed, so it has to be refused by its type.
  if (S_ISDIR(st.st_mode)) return Failure{"is a directory"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{errno_text("cannot open", errno)};
  if (S_ISREG(st.st_mode)) {
    if (st.st_size == 0) {
      ::close(fd);
      return Failure{"empty file"};
    }
    return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size)));
  }
  // A pipe or a device: read forward only; the descriptor lives as long as
  // the source.
  auto owner = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // std::function needs a copyable callable, so the descriptor is held by a shared pointer. It
  // closes when the last copy of the function goes, on the early returns below as well.
  Pull pull = [owner](std::uint8_t* buf, std::size_t len) -> long {
    for (;;) {
      const ssize_t got = ::read(*owner, buf, len);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  };
  // One byte is enough to tell an empty stream from one with data, but this waits until that byte
  // or the end arrives.
  Result<Head> head = read_head(pull, 1);
  if (!head) return head.error();
  if (head.value().bytes.empty()) return Failure{"empty file"};
  return stream_source(std::move(head.value().bytes), std::move(pull));
}

std::unique_ptr<ByteSource> memory_source(const std::uint8_t* data, std::size_t len) {
  return std::make_unique<MemorySource>(data, len);
}

std::unique_ptr<ByteSource> stream_source(std::vector<std::uint8_t> head, Pull pull) {
  return std::make_unique<StreamSource>(std::move(head), std::move(pull));
}

Result<Head> read_head(const Pull& pull, std::size_t limit) {
  Head head;
  head.bytes.resize(limit);
  std::size_t done = 0;
  // A pipe may give less than asked, so this goes on until the limit or the end.
  while (done < limit) {
    const long got = pull(head.bytes.data() + done, limit - done);
    if (got < 0) return Failure{"cannot read the stream"};
    if (got == 0) {
      // Set only when the end was actually seen: a stream of exactly `limit` bytes fills the head
      // and leaves this false.
      head.complete = true;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  // Cuts off the unfilled rest, so an empty stream leaves an empty vector.
  head.bytes.resize(done);
  return head;
}

}  // namespace vesk::tool
