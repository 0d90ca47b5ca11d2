#pragma once
// The walk below a Dir that every system shares: directories opened one
// element at a time, each by the caller's open that refuses a link, with
// ".." going back to the directory the walk came from instead of asking the
// system for the parent, which a concurrent rename could have put outside.
// One more ".." than elements before it climbs out. Only the directories
// that the ".." still to come can return to stay open, so a long name costs
// no handle per element. Internal to the platform layer.

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace corv::platform {

// The directory the walk ends in, owned, or nullopt when that is `base`
// itself. `open(cur, elem)` opens `elem` below `cur` (null: below the
// base) as a Result<H>; `outside` is the error of a step out.
template <class H, class Base, class Open>
Result<std::optional<H>> walkBeneath(const Base& base, const std::vector<std::string_view>& dirs,
                                     Open open, const Error& outside) {
    std::vector<H> path;
    auto ups = static_cast<size_t>(std::ranges::count(dirs, std::string_view("..")));
    for (auto elem : dirs) {
        if (elem == "..") {
            --ups;
            if (path.empty()) return fail(outside);
            path.pop_back();
            continue;
        }
        auto next = path.empty() ? open(base, elem) : open(path.back().get(), elem);
        if (!next) return fail(next.error());
        path.push_back(std::move(*next));
        // The oldest one is more than the rest of the name can climb back.
        if (path.size() > ups + 1) path.erase(path.begin());
    }
    if (path.empty()) return std::optional<H>();
    return std::optional<H>(std::move(path.back()));
}

}  // namespace corv::platform
