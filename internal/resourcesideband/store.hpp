#pragma once
// The console's private certificate authority: the store kept on the Agent
// machine (the CA and its key, the Agent's server certificate and key, the
// member certificates issued) and the files that hold it and the device
// credentials. Both kinds of file hold private keys, so they are written
// owner-only and replaced whole.

#include <chrono>
#include <map>
#include <string>

#include "crypto/crypto.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"
#include "resourcesideband/credential.hpp"

namespace corv::resourcesideband {

inline const Kind kDestinationExists{"bootstrap destination already exists"};
inline const Kind kInvalidBootstrapIdentity{"invalid identity: use 1..64 ASCII letters/digits/._-"};

using TimePoint = std::chrono::system_clock::time_point;

struct Member {
    std::string Group;
    std::string Resource;
    bool Admin = false;
    bool Invitation = false;
    bool Revoked = false;
    TimePoint Expires;
};

struct Store {
    std::string Agent;
    crypto::Bytes CA, CAKey;                     // DER, PKCS #8 DER
    crypto::Bytes ServerCertificate, ServerKey;  // DER, PKCS #8 DER
    std::map<std::string, Member> Members;       // by certificate fingerprint

    // A new client key and certificate signed by the CA, recorded as a
    // member; the credential that holds them.
    Result<Credential> issue(const std::string& group, const std::string& resource, bool admin,
                             bool invitation, TimePoint expires);
};

protocol::Value toJSON(const Store& s);
Result<Store> storeFromJSON(const protocol::Value& v);
Result<Store> ReadStore(const std::string& path);

// Creates the CA, the Agent's server certificate and an administrator
// credential for (group, resource); writes the credential file, then the
// store file. Writes nothing when either path exists or an identity is
// invalid.
Status Bootstrap(const std::string& storePath, const std::string& credentialPath,
                 const std::string& agent, const std::string& group, const std::string& resource);

// Writes `value` as JSON (two-space indent, a final line feed) to `path`,
// owner-only: into a new temporary file in the same directory, flushed, then
// renamed over `path`. Missing directories are made with mode 0700.
Status WritePrivate(const std::string& path, const protocol::Value& value);

// RFC 3339 in the local zone, fractional seconds only as needed.
std::string formatTime(TimePoint t);
Result<TimePoint> parseTime(std::string_view text);

}  // namespace corv::resourcesideband
