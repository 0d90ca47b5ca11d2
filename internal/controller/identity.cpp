#include "controller/identity.hpp"

#include "crypto/crypto.hpp"
#include "platform/files.hpp"
#include "platform/pathrules.hpp"
#include "platform/platform.hpp"
#include "textfmt/textfmt.hpp"

namespace corv::controller {
namespace {

// The file holds one id and a line feed; anything much bigger is not an id
// and is replaced like any other content that is not one.
constexpr size_t kMaxIdFile = 64 * 1024;
constexpr size_t kMaxSeat = 64;

}  // namespace

Result<std::string> IdentityPath() {
    auto dir = platform::userConfigDir();
    if (!dir) return fail(dir.error());
    return platform::joinPath(platform::joinPath(*dir, "Corvane"), "client-id.txt");
}

Result<std::string> ClientID(const std::string& path) {
    auto content = platform::readFile(path, kMaxIdFile);
    if (content) {
        std::string_view id = textfmt::trimSpace(*content);
        if (crypto::parseUUID(id)) return std::string(id);
    } else if (!content.error().is(kNotExist) && !content.error().is(platform::kFileTooLarge)) {
        return fail(content.error());
    }

    std::string id = crypto::newUUID();
    if (auto made = platform::makeDirs(platform::dirName(path), 0700); !made)
        return fail(made.error());
    if (auto written = platform::writeFileAtomic(path, id + "\n", 0600); !written)
        return fail(written.error());
    return id;
}

std::string seatFor(std::string_view owner) {
    std::string seat(owner);
    seat += '.';
    // The first 8 characters of the canonical form are hex digits.
    seat += crypto::newUUID().substr(0, 8);
    if (seat.size() > kMaxSeat) seat.erase(0, seat.size() - kMaxSeat);
    return seat;
}

Result<Identity> clientIdentity() {
    auto path = IdentityPath();
    if (!path) return fail(path.error());
    auto owner = ClientID(*path);
    if (!owner) return fail(owner.error());
    return Identity{*owner, seatFor(*owner)};
}

}  // namespace corv::controller
