// A CA file that cannot be used fails the dial with the read error itself, in
// the "op path: reason" form of every other file error, before any packet.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/udp.hpp"
#include "testsupport.hpp"
#include "transport/client.hpp"
#include "transport/tls.hpp"

namespace corv::transport {
namespace {

using namespace std::chrono_literals;

TEST(CAFile, ReadErrorsAreReportedAsTheSystemGivesThem) {
    auto any = platform::resolveUdp("127.0.0.1", "0");
    ASSERT_TRUE(any);
    auto sock = platform::UdpSocket::bind(any->front());
    ASSERT_TRUE(sock);
    std::string server = sock->localAddress()->toString();

    testsupport::TempDir dir;
    std::string missing = dir.str() + "/missing.pem";
    std::string noCerts = dir.str() + "/text.pem";
    std::ofstream(noCerts) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    std::string unreadable = dir.str() + "/secret.pem";
    std::ofstream(unreadable) << "x";
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

    struct Case {
        std::string ca, fingerprint, want;
    };
    std::vector<Case> cases = {
        {missing, "", "open " + missing + ": no such file or directory"},
        {dir.str(), "", "read " + dir.str() + ": is a directory"},
        // A pinned fingerprint does not use the file, but it is still read.
        {dir.str(), std::string(64, 'a'), "read " + dir.str() + ": is a directory"},
        {noCerts, "", "CA file contains no certificates"},
    };
    // Root reads the file whatever its mode says.
    if (::geteuid() != 0)
        cases.push_back({unreadable, "", "open " + unreadable + ": permission denied"});

    for (const auto& c : cases) {
        async::CancelSource bound(async::Token{}, 5s);
        auto client = Client::Dial(bound.token(), server, false, c.ca, c.fingerprint, "123456");
        ASSERT_FALSE(client) << c.ca;
        EXPECT_EQ(client.error().text(), c.want);
    }
    std::array<uint8_t, 2048> buf;
    auto got = sock->receive(buf);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(platform::kWouldBlock));
}

}  // namespace
}  // namespace corv::transport
