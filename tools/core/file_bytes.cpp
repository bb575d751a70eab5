// SPDX-License-Identifier: MIT
#include "file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk::tool {
namespace {

// Takes the error number as an argument, so the caller reads errno before the string building here
// can change it.
Failure errno_failure(const char* what, int err) {
  return Failure{std::string(what) + ": " + std::error_code(err, std::generic_category()).message()};
}

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  // Closing the descriptor does not undo a mapping made from it, so a mapped FileBytes outlives
  // this guard.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileBytes::~FileBytes() {
  // A moved-from object has a null map_, so each mapping is released once.
  if (map_ != nullptr) ::munmap(map_, len_);
}

Result<FileBytes> FileBytes::open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Failure{"no such file"};
    return errno_failure("cannot open", errno);
  }
  // Tested here because opening a directory read-only succeeds and only a later read would fail.
  if (S_ISDIR(st.st_mode)) return Failure{"is a directory"};
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return errno_failure("cannot open", errno);
  FileBytes out;
  if (S_ISREG(st.st_mode)) {
    // mmap refuses a length of 0, so an empty file needs its own message.
    if (st.st_size == 0) return Failure{"empty file"};
    const auto len = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (map == MAP_FAILED) return errno_failure("cannot read", errno);
    ::madvise(map, len, MADV_SEQUENTIAL);
    out.map_ = map;
    out.len_ = len;
    return out;
  }
  // Pipes and devices have no usable size, so they are read in 64 KiB pieces until read returns 0.
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_failure("cannot read", errno);
    if (got == 0) break;
    out.owned_.insert(out.owned_.end(), buf, buf + got);
  }
  if (out.owned_.empty()) return Failure{"empty file"};
  return out;
}

}  // namespace vesk::tool
