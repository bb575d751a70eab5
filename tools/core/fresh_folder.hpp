// SPDX-License-Identifier: MIT
// A folder built beside another and then put in its place in one step: an
// index rebuilt afresh is written to new files, committed in pieces, and
// replaces the old one whole. Rebuilding over the old files instead would
// keep every page they had (the file doubled with each rebuild) and hold
// the whole rebuild in one transaction. Processes that have the old index
// open read it until they close it; those that open it afterwards find the
// new one. A build that dies leaves its folder behind, which the next build
// removes once no process has it open.
#pragma once

#include <string>

#include "result.hpp"

namespace vesk::tool {

// Makes an empty folder beside `dir` ("DIR.new-XXXXXX"), first removing the
// ones builds left that no process has open (LMDB's lock file of an open
// environment is locked). Fails when `dir` is a symbolic link or its parent
// cannot be written to; the caller then rebuilds in place.
Result<std::string> make_beside(const std::string& dir);

// Puts `fresh` in the place of `dir` (which may be missing) in one step and
// removes what was there.
Result<bool> put_in_place(const std::string& fresh, const std::string& dir);

// Removes `folder` and what it holds; failures are ignored.
void remove_folder(const std::string& folder);

}  // namespace vesk::tool
