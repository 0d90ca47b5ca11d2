#pragma once
// Opening the directory a sync works in; shared by the walk and the
// confined operations, internal to dirsync.

#include <string>
#include <vector>

#include "errors/error.hpp"
#include "platform/dir.hpp"

namespace corv::dirsync {

// Confined: `path` must lie in one of `roots` (a root spelled in another
// case opens that root), and every element below the root is opened
// without following a link. Unconfined: `path` is opened as it is.
Result<platform::Dir> openRootUnder(const std::vector<std::string>& roots, const std::string& path,
                                    bool confined);

}  // namespace corv::dirsync
