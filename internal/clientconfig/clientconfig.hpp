#pragma once
// The profile file: named blocks of connection settings in the manner of
// ssh_config. The file is only read, never written.
//
//   Host work
//       Server relay.example.net:443
//       Code 123456
//       Allow connect, ls

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corv::clientconfig {

// The longest line, line feed included, that the reader takes.
inline constexpr size_t kMaxLine = 65536;
// A line longer than kMaxLine; the whole load fails with it.
inline const Kind kTokenTooLong{"bufio.Scanner: token too long"};

// The capabilities an Allow line may name, in this order.
inline const std::vector<std::string> kCapabilities = {"connect", "ls", "new"};

struct Profile {
    std::string Name;
    std::string Server;
    std::string Code;
    std::string CWD;
    std::string Nickname;
    std::string Fingerprint;
    std::string CAFile;
    bool Insecure = false;
    bool RemoteTools = false;
    std::vector<std::string> FileRoots;
    std::vector<std::string> TrustedSources;
    bool AllowExec = false;
    bool AllowDelete = false;
    int64_t MaxFile = 0;
    std::string ToolSocket;
    // Capabilities in lower case; empty means the profile is not locked.
    std::vector<std::string> Allow;

    bool Allows(std::string_view capability) const;
    bool operator==(const Profile&) const = default;
};

struct File {
    std::string Path;
    std::vector<Profile> Profiles;
};

// $CORVANE_CONFIG when set and not empty, else "Corvane/config" in the user's
// configuration directory.
Result<std::string> DefaultPath();

// Reads and parses the file. A missing file is an empty File.
Result<File> Load(const std::string& path);

// Parses profile text; `path` only names the source in error messages.
Result<File> Parse(std::istream& in, const std::string& path);
Result<File> Parse(std::string_view text, const std::string& path);

}  // namespace corv::clientconfig
