// SPDX-License-Identifier: MIT
#include "held_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk::tool {
namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A checked path is opened only as it was checked: a symbolic link in any
// place of it (one put there after the check) is refused, and the held file
// reads the file that was opened even when its name is taken over later.
TEST(HeldFile, OpensOnlyAPathWithoutLinks) {
  const fs::path root = fs::temp_directory_path() / ("vesk-held-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "allowed" / "sub");
  fs::create_directories(root / "outside");
  std::ofstream(root / "allowed" / "sub" / "a.wav") << "inside";
  std::ofstream(root / "outside" / "a.wav") << "secret";
  const fs::path real = fs::canonical(root / "allowed" / "sub" / "a.wav");

  auto held = HeldFile::open(real.string());
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(held.value().size(), 6);
  EXPECT_EQ(read_all(held.value().path()), "inside");

  // The folder swapped for a link to another after the check.
  fs::rename(root / "allowed" / "sub", root / "allowed" / "old");
  fs::create_directory_symlink(root / "outside", root / "allowed" / "sub");
  const auto swapped = HeldFile::open(real.string());
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().text.find("changed since it was checked"), std::string::npos) << swapped.error().text;
  EXPECT_EQ(read_all(held.value().path()), "inside");  // the one opened before

  // The file itself a link; a folder, a missing file, paths not checked.
  fs::remove(root / "allowed" / "sub");
  fs::rename(root / "allowed" / "old", root / "allowed" / "sub");
  fs::remove(real);
  fs::create_symlink(root / "outside" / "a.wav", real);
  EXPECT_FALSE(HeldFile::open(real.string()));
  EXPECT_FALSE(HeldFile::open((root / "allowed").string()));
  EXPECT_FALSE(HeldFile::open((root / "allowed" / "none.wav").string()));
  EXPECT_FALSE(HeldFile::open("allowed/sub/a.wav"));
  EXPECT_FALSE(HeldFile::open((root / "allowed" / ".." / "outside" / "a.wav").string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vesk::tool
