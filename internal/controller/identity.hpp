#pragma once
// The persistent id of this machine's user (the owner) and the per-run seat
// derived from it, which together identify a Controller connection.

#include <string>
#include <string_view>

#include "controller/conn.hpp"
#include "errors/error.hpp"

namespace corv::controller {

// The client id file: "client-id.txt" in the directory "Corvane" of the
// user's configuration directory. The lookup's error is returned as it is.
Result<std::string> IdentityPath();

// The owner id kept in the file at `path`, exactly as written there. A
// missing file, or one that does not hold a UUID, gets a new random id
// (directory mode 0700, file mode 0600); a file that exists but cannot be
// read is an error.
Result<std::string> ClientID(const std::string& path);

// A seat for one run: the owner, ".", and 8 random hex digits, cut to its
// last 64 characters.
std::string seatFor(std::string_view owner);

// The owner from the client id file and a fresh seat for this run.
Result<Identity> clientIdentity();

}  // namespace corv::controller
