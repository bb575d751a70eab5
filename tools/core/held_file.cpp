// SPDX-License-Identifier: MIT
#include "held_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "folder_walk.hpp"

namespace vesk::tool {

// Goes down one component at a time, holding a single folder descriptor: for "/a/b" it opens "/",
// then "a" relative to that, then "b" relative to "a".
Result<HeldFile> HeldFile::open(const std::string& path) {
  if (path.empty() || path.front() != '/') return Failure{path + ": not an absolute path"};
  const auto system = [&](const char* what) { return Failure{path + ": " + what + ": " + std::strerror(errno)}; };
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return system("cannot open");
  std::size_t at = 1;
  while (true) {
    const std::size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // An empty part comes from a double slash or from "/" alone.
    if (part.empty() || part == "." || part == "..") {
      ::close(dir);
      return Failure{path + ": not a checked path"};
    }
    // One trailing slash is accepted: in "/a/b/" the last part is still "b", which must be a
    // regular file.
    const bool last = slash == std::string::npos || slash + 1 == path.size();
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    const int next = ::openat(dir, part.c_str(), flags);
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      // The close above can change errno, and system() reads it when called.
      errno = err;
      // O_NOFOLLOW reports a link as ELOOP, but together with O_DIRECTORY it can be ENOTDIR, as
      // for a plain file in a folder's place.
      if (err == ELOOP || (err == ENOTDIR && !last))
        return Failure{path + ": changed since it was checked (a symbolic link or a file on its way)"};
      return system("cannot open");
    }
    if (last) {
      // Asked of the open descriptor, so size and time belong to the file held, whatever the path
      // names by now.
      struct stat st {};
      if (::fstat(next, &st) != 0) {
        const Failure f = system("cannot read");
        ::close(next);
        return f;
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(next);
        return Failure{path + ": not a regular file"};
      }
      HeldFile h;
      h.fd_ = next;
      h.size_ = static_cast<std::int64_t>(st.st_size);
      h.mtime_ns_ = tool::mtime_ns(st);
      return h;
    }
    dir = next;
    at = slash + 1;
  }
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
HeldFile::HeldFile(HeldFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_), mtime_ns_(o.mtime_ns_) {}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace vesk::tool
