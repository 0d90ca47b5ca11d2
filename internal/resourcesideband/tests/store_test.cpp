#include "resourcesideband/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.hpp"
#include "crypto/x509.hpp"
#include "testsupport.hpp"

namespace corv::resourcesideband {
namespace {

using namespace std::chrono;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

crypto::CertificateInfo infoOf(const crypto::Bytes& der) {
    auto cert = crypto::Certificate::fromDER(der);
    EXPECT_TRUE(cert);
    auto info = cert->info();
    EXPECT_TRUE(info);
    return *info;
}

// certtool's verdict on `der` against the CA `ca`.
testsupport::ChildResult certtoolVerify(const testsupport::TempDir& dir, const crypto::Bytes& ca,
                                        const crypto::Bytes& der, const std::string& purpose) {
    auto caFile = dir.file("ca.pem", crypto::Certificate::fromDER(ca)->pem());
    auto leaf = dir.file("leaf.pem", crypto::Certificate::fromDER(der)->pem());
    return testsupport::runChild("/usr/bin/certtool",
                                 {"certtool", "--verify", "--load-ca-certificate", caFile,
                                  "--infile", leaf, "--verify-purpose", purpose},
                                 {"PATH=/usr/bin:/bin"});
}

struct Bootstrapped {
    testsupport::TempDir dir;
    std::string store = dir.str() + "/agent/store.json";
    std::string cred = dir.str() + "/device/admin.json";
    Status made = Bootstrap(store, cred, "machine-1", "team", "alice");
};

TEST(Bootstrap, WritesACAStoreAndAnAdminCredentialThatVerify) {
    const auto before = system_clock::now();
    Bootstrapped b;
    ASSERT_TRUE(b.made) << b.made.error().text();
    EXPECT_EQ(modeOf(b.store), 0600u);
    EXPECT_EQ(modeOf(b.cred), 0600u);
    EXPECT_EQ(modeOf(b.dir.str() + "/agent"), 0700u);

    auto cred = ReadCredential(b.cred);
    ASSERT_TRUE(cred) << cred.error().text();
    auto store = ReadStore(b.store);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(cred->Agent, "machine-1");
    EXPECT_EQ(cred->Group, "team");
    EXPECT_EQ(cred->Resource, "alice");
    EXPECT_FALSE(cred->Invitation);
    EXPECT_EQ(cred->CA, store->CA);

    // The device's key is in its credential only, never in the store.
    const std::string key64 = crypto::base64Encode(cred->Key);
    EXPECT_NE(slurp(b.cred).find(key64), std::string::npos);
    EXPECT_EQ(slurp(b.store).find(key64), std::string::npos);

    const auto ca = infoOf(store->CA);
    EXPECT_EQ(ca.commonName, "Corvane resource CA");
    EXPECT_TRUE(ca.ca);
    EXPECT_EQ(ca.keyUsage, unsigned(crypto::kDigitalSignature | crypto::kCertSign));
    EXPECT_LE(ca.notBefore, before - seconds(59));
    EXPECT_GE(ca.notAfter, before + days(5 * 365) - seconds(1));
    EXPECT_LE(ca.notAfter, before + days(5 * 366 + 1));

    const auto server = infoOf(store->ServerCertificate);
    EXPECT_EQ(server.commonName, "controller-resource.internal");
    EXPECT_EQ(server.dnsNames, std::vector<std::string>{"controller-resource.internal"});
    EXPECT_FALSE(server.ca);
    EXPECT_EQ(server.keyUsage, unsigned(crypto::kDigitalSignature));
    EXPECT_EQ(server.extendedKeyUsage,
              std::vector<crypto::ExtendedKeyUsage>{crypto::ExtendedKeyUsage::ServerAuth});
    EXPECT_GE(server.notAfter, before + days(365) - seconds(1));
    EXPECT_LE(server.notAfter, before + days(367));

    const auto client = infoOf(cred->Certificate);
    EXPECT_EQ(client.commonName.size(), 32u);
    EXPECT_EQ(client.commonName.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(client.issuerCommonName, "Corvane resource CA");
    EXPECT_FALSE(client.ca);
    EXPECT_EQ(client.extendedKeyUsage,
              std::vector<crypto::ExtendedKeyUsage>{crypto::ExtendedKeyUsage::ClientAuth});

    ASSERT_EQ(store->Members.size(), 1u);
    const auto& [fp, member] = *store->Members.begin();
    EXPECT_EQ(fp, fingerprint(cred->Certificate));
    EXPECT_TRUE(member.Admin);
    EXPECT_FALSE(member.Invitation);
    EXPECT_FALSE(member.Revoked);
    EXPECT_EQ(member.Group, "team");
    EXPECT_NEAR(duration_cast<seconds>(member.Expires - client.notAfter).count(), 0, 1);
    auto raw = protocol::Value::parse(slurp(b.store));
    EXPECT_FALSE(raw["members"][fp].contains("invitation"));
    EXPECT_EQ(raw["members"][fp]["admin"], true);

    const std::string seat = cred->Seat();
    EXPECT_EQ(seat.size(), 60u);
    EXPECT_EQ(seat, "cr1-" + fp.substr(0, 56));

    // An outside verifier agrees on the chains and the purposes.
    testsupport::TempDir work;
    auto ok = certtoolVerify(work, store->CA, cred->Certificate, "1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    ok = certtoolVerify(work, store->CA, store->ServerCertificate, "1.3.6.1.5.5.7.3.1");
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    auto wrongPurpose = certtoolVerify(work, store->CA, cred->Certificate, "1.3.6.1.5.5.7.3.1");
    EXPECT_NE(wrongPurpose.exitCode, 0);
}

TEST(Bootstrap, RefusesAnOccupiedDestinationAndLeavesItUnchanged) {
    Bootstrapped b;
    ASSERT_TRUE(b.made) << b.made.error().text();
    const std::string store = slurp(b.store), cred = slurp(b.cred);
    auto again = Bootstrap(b.store, b.cred, "machine-1", "team", "alice");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(kDestinationExists));
    EXPECT_EQ(again.error().text(), "bootstrap destination already exists");
    EXPECT_EQ(slurp(b.store), store);
    EXPECT_EQ(slurp(b.cred), cred);

    // A directory or a dangling link counts as taken too, for either path.
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir.path() / "d");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "link");
    for (const auto& [storePath, credPath] :
         {std::pair{dir.str() + "/d", dir.str() + "/c.json"},
          std::pair{dir.str() + "/s.json", dir.str() + "/link"}}) {
        auto r = Bootstrap(storePath, credPath, "m", "g", "r");
        ASSERT_FALSE(r) << storePath << " " << credPath;
        EXPECT_TRUE(r.error().is(kDestinationExists));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.json"));
}

TEST(Bootstrap, RefusesInvalidIdentitiesAndWritesNothing) {
    const std::string valid = "a.B_9-z";
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a b"),
                                   std::string("a/b"), std::string("caf\xc3\xa9")}) {
        for (int which = 0; which < 3; ++which) {
            testsupport::TempDir dir;
            std::string ids[3] = {valid, valid, valid};
            ids[which] = bad;
            auto r = Bootstrap(dir.str() + "/s", dir.str() + "/c", ids[0], ids[1], ids[2]);
            ASSERT_FALSE(r) << bad;
            EXPECT_EQ(r.error().text(), "invalid identity: use 1..64 ASCII letters/digits/._-");
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        }
    }
    EXPECT_TRUE(validIdentity(std::string(64, 'a')));
}

TEST(ReadCredential, IgnoresExtraKeysAndChecksTheIdentity) {
    Bootstrapped b;
    ASSERT_TRUE(b.made) << b.made.error().text();
    auto v = protocol::Value::parse(slurp(b.cred));
    v["comment"] = "kept by hand";
    testsupport::TempDir dir;
    auto extra = ReadCredential(dir.file("extra.json", v.dump()));
    EXPECT_TRUE(extra) << extra.error().text();

    struct Case {
        std::string key;
        protocol::Value value;
        std::string want;
    } cases[] = {
        {"agent", "machine 1", "invalid_identity"}, {"resource", "", "invalid_identity"},
        {"group", "a/b", "invalid_identity"},       {"agent", 7, "\"agent\" must be a string"},
        {"key", "not base64!", "\"key\""},
    };
    for (const auto& c : cases) {
        auto bad = v;
        bad[c.key] = c.value;
        auto r = ReadCredential(dir.file("bad.json", bad.dump()));
        ASSERT_FALSE(r) << c.key;
        EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
    auto missing = ReadCredential(dir.str() + "/none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist));
}

TEST(WritePrivate, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/a/b/cred.json";
    ASSERT_TRUE(WritePrivate(path, protocol::Value{{"x", 1}}));
    ASSERT_TRUE(WritePrivate(path, protocol::Value{{"y", "two"}}));
    EXPECT_EQ(slurp(path), "{\n  \"y\": \"two\"\n}\n");
    EXPECT_EQ(modeOf(path), 0600u);
    size_t names = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "a/b")) {
        (void)e;
        ++names;
    }
    EXPECT_EQ(names, 1u);
    // A directory in the way: the write fails and nothing is left behind.
    std::filesystem::create_directory(dir.path() / "a/b/taken");
    std::filesystem::create_directory(dir.path() / "a/b/taken/x");
    EXPECT_FALSE(WritePrivate(dir.str() + "/a/b/taken", protocol::Value{{"z", 1}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "a/b"),
                            std::filesystem::directory_iterator()),
              2);
}

TEST(Store, IssuesInvitationsAndRefusesBadIdentities) {
    Bootstrapped b;
    ASSERT_TRUE(b.made) << b.made.error().text();
    auto store = ReadStore(b.store);
    ASSERT_TRUE(store);
    const auto expires = system_clock::now() + hours(24);
    auto invite = store->issue("team", "bob", false, true, expires);
    ASSERT_TRUE(invite) << invite.error().text();
    EXPECT_TRUE(invite->Invitation);
    EXPECT_EQ(invite->Agent, "machine-1");
    ASSERT_EQ(store->Members.size(), 2u);
    const auto& m = store->Members.at(fingerprint(invite->Certificate));
    EXPECT_TRUE(m.Invitation);
    EXPECT_FALSE(m.Admin);
    auto bad = store->issue("team", "b o b", false, false, expires);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(kInvalidIdentity));
    EXPECT_EQ(store->Members.size(), 2u);
}

TEST(Time, FormatsInTheLocalZoneAndReadsBack) {
    testsupport::EnvGuard env;
    env.set("TZ", std::nullopt);  // put back afterwards, whatever it was
    const std::pair<const char*, const char*> cases[] = {
        {"UTC0", "2024-02-29T23:30:00.25Z"},
        {"EST5", "2024-02-29T18:30:00.25-05:00"},
        {"IST-5:30", "2024-03-01T05:00:00.25+05:30"},
    };
    for (const auto& [zone, want] : cases) {
        env.set("TZ", zone);
        ::tzset();
        const TimePoint t = sys_days(2024y / 2 / 29) + hours(23) + minutes(30) + milliseconds(250);
        const std::string text = formatTime(t);
        auto back = parseTime(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, t) << text;
        EXPECT_EQ(text, want);
    }
    for (std::string_view bad :
         {"", "2024-02-30T00:00:00Z", "2024-02-01T00:00:00", "2024-02-01 00:00:00Z",
          "2024-02-01T00:00:00.Z", "2024-02-01T00:00:00+5:00"})
        EXPECT_FALSE(parseTime(bad)) << bad;
}

}  // namespace
}  // namespace corv::resourcesideband
