// SPDX-License-Identifier: MIT
#include "folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace vesk::tool {

// The seconds are widened to 64 bits before the multiplication, so the product does not depend on
// the width of time_t: 2 s and 5 ns give 2000000005.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}
namespace {

// folder() and entry() call each other down the tree. One Walker serves all the arguments of a
// walk, so seen_ also catches a folder reached from two of them. A failure is noted in
// out_.skipped and the walk goes on.
class Walker {
 public:
  explicit Walker(Walk& out) : out_(out) {}

  void folder(const std::string& path, const struct stat& st, std::vector<WalkedFile>& found) {
    // Folders are told apart by device and inode, since one folder can be reached by many paths.
    // The pair goes in before the contents are read, so a link below to this folder finds it
    // there.
    if (!seen_.insert({st.st_dev, st.st_ino}).second) {
      out_.skipped.push_back({path, "a folder already walked (a link loop, or named twice)"});
      return;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      out_.skipped.push_back({path, std::string("cannot read the folder: ") + std::strerror(errno)});
      return;
    }
    // The names are gathered and the folder closed before any entry is visited, so a deep tree
    // does not hold one descriptor per level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells which. After a
    // failure the names already read are still walked.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    if (errno != 0)
      out_.skipped.push_back({path, std::string("cannot read the whole folder: ") + std::strerror(errno)});
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) entry(prefix + name, found);
  }

 private:
  void entry(const std::string& path, std::vector<WalkedFile>& found) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Kept because the lstat below can overwrite errno.
      const int err = errno;
      struct stat link {};
      const bool dangling = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      out_.skipped.push_back({path, dangling ? std::string("a broken link") : std::strerror(err)});
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      folder(path, st, found);
    } else if (S_ISREG(st.st_mode)) {
      found.push_back({path, false, static_cast<std::int64_t>(st.st_size), mtime_ns(st)});
    } else {
      out_.skipped.push_back({path, "not a regular file"});
    }
  }

  Walk& out_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

Walk walk_paths(const std::vector<std::string>& args) {
  Walk out;
  Walker walker(out);
  for (const std::string& arg : args) {
    struct stat st {};
    const bool looked = arg != "-" && ::stat(arg.c_str(), &st) == 0;
    if (looked && S_ISDIR(st.st_mode)) {
      std::vector<WalkedFile> found;
      walker.folder(arg, st, found);
      // Sorting names folder by folder is not path order: folder "a" is visited before file "a.b",
      // yet "a.b" sorts before "a/x" because '.' is below '/'. Each argument has its own list, so
      // the order of the arguments stays.
      std::sort(found.begin(), found.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
      out.files.insert(out.files.end(), found.begin(), found.end());
    } else {
      WalkedFile f{arg, true, -1, -1};
      if (looked && S_ISREG(st.st_mode)) {
        f.size = static_cast<std::int64_t>(st.st_size);
        f.mtime_ns = mtime_ns(st);
      }
      out.files.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace vesk::tool
