#include "settings.hpp"

#include <algorithm>

#include "flags/flags.hpp"
#include "ipc/pipenames.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::corvane {

namespace {

// Flags a locked profile refuses, in the order the refusal names them.
const char* const kLockedFlags[] = {"server", "code",     "cwd", "fingerprint",
                                    "ca",     "insecure", "new"};

constexpr int64_t kDefaultMaxFile = int64_t{1} << 30;

void defineFlags(flags::FlagSet& fs, options& o) {
    fs.StringVar(o.configPath, "config", "", "read profiles from `FILE`");
    fs.StringVar(o.server, "server", "", "Relay address `HOST:PORT`");
    fs.StringVar(o.code, "code", "", "pairing code of the target machine");
    fs.StringVar(o.cwd, "cwd", "", "working directory on that machine");
    fs.StringVar(o.nickname, "nickname", "", "the name shown to the others");
    fs.StringVar(o.fingerprint, "fingerprint", "", "SHA-256 of the Relay's certificate");
    fs.StringVar(o.caFile, "ca", "", "trust this CA instead of the system store");
    fs.BoolVar(o.insecure, "insecure", false, "accept any Relay certificate");
    fs.BoolVar(o.forceNew, "new", false, "start a fresh terminal");
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += sep;
        out += w;
    }
    return out;
}

std::string capabilityFor(std::string_view command) {
    if (command == "rtt") return "connect";
    return std::string(command);
}

}  // namespace

splitArguments splitPositional(const std::vector<std::string>& arguments) {
    splitArguments out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--") {
            out.positional.insert(out.positional.end(), arguments.begin() + i + 1, arguments.end());
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            out.flags.push_back(a);
            std::string_view name = a;
            name.remove_prefix(name.find_first_not_of('-') == std::string_view::npos
                                   ? name.size()
                                   : name.find_first_not_of('-'));
            if (name.find('=') == std::string_view::npos && takesValue(name) &&
                i + 1 < arguments.size()) {
                out.flags.push_back(arguments[++i]);
            }
            continue;
        }
        out.positional.push_back(a);
    }
    return out;
}

bool takesValue(std::string_view name) {
    options scratch;
    flags::FlagSet fs("", flags::ErrorHandling::ContinueOnError);
    defineFlags(fs, scratch);
    const flags::Flag* f = fs.Lookup(std::string(name));
    return f != nullptr && !f->value->IsBoolFlag();
}

Result<options> parseFlags(std::string_view command, const std::vector<std::string>& arguments) {
    auto [positional, flagArgs] = splitPositional(arguments);
    options o;
    flags::FlagSet fs(std::string(command), flags::ErrorHandling::ContinueOnError);
    // The parser's own usage output would only confuse: the message is
    // reported in one line by the caller.
    fs.SetOutput(&flags::discard());
    defineFlags(fs, o);
    if (auto st = fs.Parse(flagArgs); !st) return fail(st.error());
    fs.Visit([&](const flags::Flag& f) { o.set.insert(f.Name); });
    positional.insert(positional.end(), fs.Args().begin(), fs.Args().end());
    if (positional.size() > 1) {
        return fail("expected at most one profile name, got " + std::to_string(positional.size()) +
                    ": " + join(positional, " "));
    }
    if (positional.size() == 1) o.profile = positional[0];
    return o;
}

clientconfig::Profile environmentSettings() {
    clientconfig::Profile env;
    env.Server = platform::getEnv("CORVANE_SERVER");
    env.Code = platform::getEnv("CORVANE_CODE");
    env.Fingerprint = platform::getEnv("CORVANE_FINGERPRINT");
    env.CAFile = platform::getEnv("CORVANE_CA");
    return env;
}

std::string alternatives(const clientconfig::File& file) {
    if (file.Profiles.empty()) return "";
    std::vector<std::string> names;
    for (const auto& p : file.Profiles)
        names.push_back(p.Name);
    std::sort(names.begin(), names.end());
    return " (known: " + join(names, ", ") + ")";
}

Result<picked> pick(const clientconfig::File& file, const options& flags,
                    const clientconfig::Profile& environment) {
    picked out;
    if (!flags.profile.empty()) {
        auto it = std::find_if(file.Profiles.begin(), file.Profiles.end(),
                               [&](const auto& p) { return p.Name == flags.profile; });
        if (it == file.Profiles.end()) {
            return fail("no profile named " + textfmt::quote(flags.profile) + alternatives(file));
        }
        out.profile = *it;
    } else if ((!flags.server.empty() || !environment.Server.empty()) &&
               (!flags.code.empty() || !environment.Code.empty())) {
        return out;
    } else if (file.Profiles.size() == 1) {
        out.profile = file.Profiles[0];
    } else if (file.Profiles.size() > 1) {
        return fail("name a profile" + alternatives(file));
    }
    out.locked = out.profile && !out.profile->Allow.empty();
    return out;
}

Status permit(std::string_view command, const clientconfig::Profile& profile) {
    if (profile.Allow.empty()) return {};
    if (profile.Allows(capabilityFor(command))) return {};
    return fail("profile " + textfmt::quote(profile.Name) + " does not allow " +
                textfmt::quote(command));
}

void merge(options& record, const clientconfig::Profile& profile) {
    auto fillText = [](std::string& field, const std::string& from) {
        if (field.empty()) field = from;
    };
    fillText(record.server, profile.Server);
    fillText(record.code, profile.Code);
    fillText(record.cwd, profile.CWD);
    fillText(record.nickname, profile.Nickname);
    fillText(record.fingerprint, profile.Fingerprint);
    fillText(record.caFile, profile.CAFile);
    fillText(record.toolSocket, profile.ToolSocket);
    record.insecure = record.insecure || profile.Insecure;
    record.remoteTools = record.remoteTools || profile.RemoteTools;
    record.allowExec = record.allowExec || profile.AllowExec;
    record.allowDelete = record.allowDelete || profile.AllowDelete;
    if (record.fileRoots.empty()) record.fileRoots = profile.FileRoots;
    if (record.trustedSources.empty()) record.trustedSources = profile.TrustedSources;
    if (record.maxFile == 0) record.maxFile = profile.MaxFile;
}

Status validateRemoteTools(options& record) {
    if (record.fileRoots.empty()) return fail("RemoteTools needs at least one FileRoot");
    std::vector<std::string> roots;
    for (const auto& root : record.fileRoots) {
        if (!platform::isAbsolutePath(root)) {
            return fail("RemoteTools FileRoot must be absolute: " + root);
        }
        std::string clean = platform::cleanPath(root);
        if (std::find(roots.begin(), roots.end(), clean) == roots.end())
            roots.push_back(std::move(clean));
    }
    record.fileRoots = std::move(roots);

    std::vector<std::string> sources;
    for (const auto& source : record.trustedSources) {
        std::string s(textfmt::trimSpace(source));
        if (s.empty() || s.size() > 64 || s.find('\0') != std::string::npos) {
            return fail("RemoteTools TrustedSource must be 1..64 bytes: " + textfmt::quote(s));
        }
        if (std::find(sources.begin(), sources.end(), s) == sources.end())
            sources.push_back(std::move(s));
    }
    record.trustedSources = std::move(sources);
    if (record.trustedSources.empty())
        return fail("RemoteTools needs at least one TrustedSource machine_id");

    if (record.maxFile == 0) record.maxFile = kDefaultMaxFile;
    if (record.toolSocket.empty()) record.toolSocket = ipc::ControllerPath();
    return {};
}

Result<options> resolve(std::string_view command, const clientconfig::File& file, options flags) {
    const clientconfig::Profile env = environmentSettings();
    auto chosen = pick(file, flags, env);
    if (!chosen) return fail(chosen.error());

    if (chosen->locked) {
        std::vector<std::string> refused;
        for (const char* name : kLockedFlags) {
            if (flags.set.contains(name)) refused.push_back(name);
        }
        if (!refused.empty()) {
            return fail("profile " + textfmt::quote(chosen->profile->Name) +
                        " is locked by its Allow line and cannot be redirected from the command "
                        "line: drop --" +
                        join(refused, ", --") + ", or use a profile without Allow");
        }
    }
    if (chosen->profile) {
        if (auto st = permit(command, *chosen->profile); !st) return fail(st.error());
    }

    options record = std::move(flags);
    if (chosen->profile) merge(record, *chosen->profile);
    merge(record, env);

    if (record.server.empty())
        return fail("no Relay address: pass --server, or name a profile that has one");
    if (record.code.empty())
        return fail("no pairing code: pass --code, or name a profile that has one");
    if (record.nickname.empty()) {
        if (auto host = platform::hostName()) record.nickname = *host;
    }
    if (record.remoteTools) {
        if (auto st = validateRemoteTools(record); !st) return fail(st.error());
    }
    return record;
}

Result<options> settings(std::string_view command, const std::vector<std::string>& arguments) {
    auto flags = parseFlags(command, arguments);
    if (!flags) return fail(flags.error());
    std::string path = flags->configPath;
    if (path.empty()) {
        auto def = clientconfig::DefaultPath();
        if (!def) return fail(def.error());
        path = *def;
    }
    auto file = clientconfig::Load(path);
    if (!file) return fail(file.error());
    return resolve(command, *file, std::move(*flags));
}

}  // namespace corv::corvane
