// SPDX-License-Identifier: MIT
#include "fresh_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace vesk::tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSuffix = ".new-";

// Whether some process has the LMDB environment in `folder` open: each one
// holds a read lock on the first byte of its lock file while it does.
bool in_use(const fs::path& folder) {
  const int fd = ::open((folder / "lock.mdb").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // no lock file yet: a build just begun, or nothing
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  const bool held = ::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Removes the folders earlier builds beside `dir` left and nobody has open.
void remove_left_behind(const fs::path& dir) {
  const std::string prefix = dir.filename().string() + kSuffix;
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir.parent_path().empty() ? fs::path(".") : dir.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 && it->is_directory(ec) &&
        !it->is_symlink(ec))
      left.push_back(it->path());
  }
  for (const fs::path& p : left)
    if (fs::exists(p / "lock.mdb", ec) && !in_use(p)) remove_folder(p.string());
}

}  // namespace

Result<std::string> make_beside(const std::string& dir) {
  struct stat st {};
  const bool exists = ::lstat(dir.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) return Failure{dir + ": a symbolic link"};
  remove_left_behind(fs::path(dir));
  // Made as a new index folder is (the umask applies), then given the old
  // one's permissions: whoever could read the old index reads the new one.
  std::random_device seed;
  std::mt19937 pick(seed());
  static constexpr char kNames[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string fresh = dir + kSuffix;
    for (int i = 0; i < 6; ++i) fresh += kNames[pick() % (sizeof kNames - 1)];
    if (::mkdir(fresh.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return Failure{dir + ": cannot make a folder beside it: " + std::strerror(errno)};
    }
    if (exists && ::chmod(fresh.c_str(), st.st_mode & 07777) != 0) {
      const int why = errno;
      remove_folder(fresh);
      return Failure{dir + ": cannot make a folder beside it: " + std::strerror(why)};
    }
    return fresh;
  }
  return Failure{dir + ": cannot make a folder beside it: every name taken"};
}

Result<bool> put_in_place(const std::string& fresh, const std::string& dir) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    remove_folder(fresh);  // the old one, now under the fresh name
    return true;
  }
  if (errno == ENOENT) {  // nothing in its place yet
    if (::rename(fresh.c_str(), dir.c_str()) == 0) return true;
    return Failure{dir + ": cannot put the new index in place: " + std::strerror(errno)};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return Failure{dir + ": cannot put the new index in place: " + std::strerror(errno)};
  // A file system that cannot exchange two names: the old one is moved
  // aside first, so that for a moment there is none.
  std::string aside = dir + kSuffix + "XXXXXX";
  if (::mkdtemp(aside.data()) == nullptr || ::rename(dir.c_str(), aside.c_str()) != 0)
    return Failure{dir + ": cannot put the new index in place: " + std::strerror(errno)};
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    const int why = errno;
    (void)::rename(aside.c_str(), dir.c_str());  // the old one back
    return Failure{dir + ": cannot put the new index in place: " + std::strerror(why)};
  }
  remove_folder(aside);
  return true;
}

void remove_folder(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace vesk::tool
