#include "controller/attach.hpp"

#include <algorithm>

#include "textfmt/textfmt.hpp"

namespace corv::controller {
namespace {

bool isWindows(std::string_view os) {
    return os == "windows";
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

std::string joinRemote(std::string_view base, std::string_view rest, std::string_view os) {
    while (!base.empty() && isSeparator(base.back()))
        base.remove_suffix(1);
    while (!rest.empty() && isSeparator(rest.front()))
        rest.remove_prefix(1);
    if (base.empty()) return std::string(rest);
    if (rest.empty()) return std::string(base);
    std::string out(base);
    out += isWindows(os) ? '\\' : '/';
    out += rest;
    return out;
}

std::string normalizeRemote(std::string_view path, std::string_view os) {
    std::string p(textfmt::trimSpace(path));
    bool windows = isWindows(os);
    if (windows) std::replace(p.begin(), p.end(), '/', '\\');
    while (p.size() >= 2 && isSeparator(p.back())) {
        // A drive root such as C:\ keeps its separator.
        if (windows && p[p.size() - 2] == ':') break;
        p.pop_back();
    }
    return p;
}

// The entry with the lowest ID; the earliest one among equal IDs.
const PTYInfo& lowest(const std::vector<const PTYInfo*>& list) {
    const PTYInfo* pick = list.front();
    for (const PTYInfo* p : list)
        if (p->ID < pick->ID) pick = p;
    return *pick;
}

std::vector<const PTYInfo*> candidates(const std::vector<PTYInfo>& ptys, std::string_view cwd,
                                       std::string_view os) {
    std::vector<const PTYInfo*> out;
    for (const PTYInfo& p : ptys)
        if (p.Running() && RemotePathsEqual(p.CWD, cwd, os)) out.push_back(&p);
    return out;
}

}  // namespace

std::string ResolveRemotePath(std::string_view cwd, std::string_view home, std::string_view os) {
    std::string_view c = textfmt::trimSpace(cwd);
    if (c.empty() || c == "~") return std::string(home);
    if (c.size() >= 2 && c[0] == '~' && isSeparator(c[1])) return joinRemote(home, c.substr(2), os);
    return std::string(c);
}

bool RemotePathsEqual(std::string_view a, std::string_view b, std::string_view os) {
    std::string na = normalizeRemote(a, os);
    std::string nb = normalizeRemote(b, os);
    if (isWindows(os)) return textfmt::equalFold(na, nb);
    return na == nb;
}

AttachChoice ChooseAttach(const std::vector<PTYInfo>& ptys, std::string_view cwd,
                          std::string_view clientID, std::string_view os) {
    std::vector<const PTYInfo*> mine, others;
    for (const PTYInfo* p : candidates(ptys, cwd, os)) {
        if (!clientID.empty() && p->ClientID == clientID)
            mine.push_back(p);
        else
            others.push_back(p);
    }
    if (!mine.empty()) return {true, lowest(mine), false};
    if (!others.empty()) return {true, lowest(others), true};
    return {};
}

std::vector<PTYInfo> Displaced(const std::vector<PTYInfo>& ptys, std::string_view cwd,
                               std::string_view os) {
    std::vector<PTYInfo> out;
    for (const PTYInfo* p : candidates(ptys, cwd, os))
        out.push_back(*p);
    // Stable, so that equal IDs keep their list order.
    std::stable_sort(out.begin(), out.end(),
                     [](const PTYInfo& x, const PTYInfo& y) { return x.ID < y.ID; });
    return out;
}

}  // namespace corv::controller
