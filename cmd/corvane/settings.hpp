#pragma once
// Connection settings of the connecting commands: command-line flags, the
// environment and one profile of the profile file, merged in that order of
// precedence, with the profile's Allow lock-down enforced.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clientconfig/clientconfig.hpp"
#include "errors/error.hpp"

namespace corv::corvane {

// The resolved settings every connecting command receives (each its own copy).
struct options {
    std::string profile;      // profile name given as the positional argument
    std::string configPath;   // --config, empty if not given
    std::string server;       // Relay address, host:port
    std::string code;         // pairing code of the target machine
    std::string cwd;          // working directory on the Agent machine (empty: its home)
    std::string nickname;     // the name under which this client is shown to the others
    std::string fingerprint;  // pinned SHA-256 of the Relay certificate, hex
    std::string caFile;       // CA certificates to trust instead of the system store
    bool insecure = false;    // accept any Relay certificate
    bool forceNew = false;    // --new: start a fresh terminal in that directory
    // Remote tools; these come from the profile only.
    bool remoteTools = false;
    std::vector<std::string> fileRoots;
    std::vector<std::string> trustedSources;
    bool allowExec = false;
    bool allowDelete = false;
    int64_t maxFile = 0;
    std::string toolSocket;
    // Names of the flags given on the command line, whatever their value.
    std::set<std::string> set;
};

// Parses the flags, loads the profile file and resolves the settings for
// `command` ("connect", "ls" or "rtt"; share resolves as "connect").
Result<options> settings(std::string_view command, const std::vector<std::string>& arguments);

// The flag fields, `set` and `profile` from the command line.
Result<options> parseFlags(std::string_view command, const std::vector<std::string>& arguments);

// Merges flags, the chosen profile of `file` and the environment.
Result<options> resolve(std::string_view command, const clientconfig::File& file, options flags);

struct splitArguments {
    std::vector<std::string> positional;
    std::vector<std::string> flags;
};
// Separates positional words from flags and their values, so that flags may
// stand before or after the profile name; "--" makes the rest positional.
splitArguments splitPositional(const std::vector<std::string>& arguments);

// Whether the flag of this name (without dashes) takes the next argument.
bool takesValue(std::string_view name);

// CORVANE_SERVER, CORVANE_CODE, CORVANE_FINGERPRINT and CORVANE_CA as a
// profile, so that the environment merges like one.
clientconfig::Profile environmentSettings();

struct picked {
    std::optional<clientconfig::Profile> profile;
    bool locked = false;
};
// The profile to use: the named one, none when flags and environment give
// both address and code, else the only one of the file.
Result<picked> pick(const clientconfig::File& file, const options& flags,
                    const clientconfig::Profile& environment);

// " (known: a, b)" with the sorted profile names, "" for a file without any.
std::string alternatives(const clientconfig::File& file);

// Refuses a command that a locked profile's Allow list does not permit.
Status permit(std::string_view command, const clientconfig::Profile& profile);

// Fills the empty fields of `record` from the profile.
void merge(options& record, const clientconfig::Profile& profile);

// Checks the remote-tools settings; cleans and de-duplicates roots and
// sources and fills the defaults.
Status validateRemoteTools(options& record);

}  // namespace corv::corvane
