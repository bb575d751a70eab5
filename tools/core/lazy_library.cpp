// SPDX-License-Identifier: MIT
#include "lazy_library.hpp"

#include <dlfcn.h>

namespace vesk::tool {

// Loads shared libraries and finds their functions at run time; symbol() accepts the null a failed
// open() returns, and failure_ keeps just the first reason, so later failures cannot hide it.
void* LazyLibraries::open(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && failure_.empty()) {
    const char* why = ::dlerror();
    failure_ = "cannot load " + what_ + ": " + (why != nullptr ? why : soname);
  }
  return h;
}

void* LazyLibraries::symbol(void* lib, const char* name) {
  void* fn = lib != nullptr ? ::dlsym(lib, name) : nullptr;
  if (fn == nullptr && failure_.empty()) failure_ = "cannot load " + what_ + ": no " + name;
  return fn;
}

}  // namespace vesk::tool
