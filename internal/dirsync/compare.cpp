// Comparing two manifests into the plan that makes the destination like
// the source.

#include <algorithm>
#include <unordered_map>

#include "dirsync/dirsync.hpp"

namespace corv::dirsync {

namespace {

size_t depth(std::string_view path) {
    return static_cast<size_t>(std::ranges::count(path, '/'));
}

}  // namespace

Plan Compare(const Manifest& src, const Manifest& dst, bool checksum, bool del) {
    std::unordered_map<std::string_view, const Entry*> there, here;
    there.reserve(dst.Entries.size());
    here.reserve(src.Entries.size());
    for (const auto& e : dst.Entries)
        there.emplace(e.Path, &e);
    for (const auto& e : src.Entries)
        here.emplace(e.Path, &e);

    Plan plan;
    for (const auto& e : src.Entries) {
        if (e.Type == "dir") {
            plan.Dirs.push_back(e);
            continue;
        }
        auto it = there.find(e.Path);
        if (it == there.end()) {
            plan.Transfers.push_back(e);
            continue;
        }
        const Entry& d = *it->second;
        if (d.Type == "dir") {
            plan.Conflicts.push_back(e.Path);
            plan.Transfers.push_back(e);
            continue;
        }
        const bool same = checksum ? !e.SHA256.empty() && e.SHA256 == d.SHA256
                                   : e.Size == d.Size && e.MtimeMS == d.MtimeMS;
        if (same) {
            ++plan.Unchanged;
        } else {
            plan.Transfers.push_back(e);
        }
    }
    // Parents before children.
    std::ranges::stable_sort(plan.Dirs, [](const Entry& a, const Entry& b) {
        const size_t da = depth(a.Path), db = depth(b.Path);
        return da != db ? da < db : a.Path < b.Path;
    });
    if (del) {
        std::vector<std::string> files, dirs;
        for (const auto& e : dst.Entries) {
            if (here.contains(e.Path)) continue;
            (e.Type == "dir" ? dirs : files).push_back(e.Path);
        }
        std::ranges::sort(files);
        // Contents before the directory that holds them.
        std::ranges::sort(dirs, [](const std::string& a, const std::string& b) {
            const size_t da = depth(a), db = depth(b);
            return da != db ? da > db : a < b;
        });
        plan.Deletes = std::move(files);
        plan.Deletes.insert(plan.Deletes.end(), dirs.begin(), dirs.end());
    }
    return plan;
}

}  // namespace corv::dirsync
