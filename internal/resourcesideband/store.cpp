#include "resourcesideband/store.hpp"

#include <ctime>
#include <mutex>

#include "crypto/x509.hpp"
#include "platform/dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corv::resourcesideband {

namespace {

using namespace std::chrono;

constexpr size_t kMaxStoreFile = 64 << 20;
constexpr std::string_view kCAName = "Corvane resource CA";
// Certificates count from a minute before they were made, for peers whose
// clocks run a little behind.
constexpr auto kBackdate = seconds(60);

// The same day and time `n` calendar years later; 29 February becomes
// 1 March in a year without it.
TimePoint addYears(TimePoint t, int n) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    year_month_day later{ymd.year() + years(n), ymd.month(), ymd.day()};
    return sys_days(later) + (t - day);
}

// The offset of the local zone from UTC at `t`. std::localtime shares its
// result between callers, hence the lock.
seconds localOffset(TimePoint t) {
    static std::mutex mu;
    std::time_t tt = system_clock::to_time_t(t);
    std::tm local{};
    {
        std::lock_guard lock(mu);
        if (const std::tm* p = std::localtime(&tt))
            local = *p;
        else
            return seconds(0);
    }
    const auto asUTC = sys_days(year_month_day{year(local.tm_year + 1900),
                                               month(static_cast<unsigned>(local.tm_mon + 1)),
                                               day(static_cast<unsigned>(local.tm_mday))}) +
                       hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
    return duration_cast<seconds>(asUTC - floor<seconds>(t));
}

Error annotate(const std::string& what, const Error& e) {
    return Error::annotate(what, e);
}

Result<crypto::Bytes> bytesKey(const protocol::Value& v, std::string_view key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string())
        return fail("store: \"" + std::string(key) + "\" missing");
    auto b = crypto::base64Decode(it->get<std::string>());
    if (!b) return fail(annotate("store: \"" + std::string(key) + "\"", b.error()));
    return b;
}

bool flag(const protocol::Value& v, std::string_view key) {
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Whether anything at all is at `path`: a file, a directory, a link (not
// followed). Only "nothing there" answers false; a lookup that fails for
// another reason answers true, so that nothing is written over what could
// not be examined.
bool occupied(const std::string& path) {
    auto abs = platform::absolutePath(path);
    if (!abs) return true;
    auto dir = platform::Dir::open(platform::dirName(*abs));
    if (!dir) return !dir.error().is(kNotExist);
    const size_t slash = abs->rfind(platform::pathSeparator());
    auto info = dir->stat(abs->substr(slash + 1));
    return info || !info.error().is(kNotExist);
}

Result<crypto::Certificate> makeCertificate(const crypto::CertificateSpec& spec,
                                            const crypto::PrivateKey& subject,
                                            const crypto::Bytes* issuerDER,
                                            const crypto::PrivateKey& issuerKey) {
    if (issuerDER == nullptr) return crypto::createCertificate(spec, subject, nullptr, issuerKey);
    auto issuer = crypto::Certificate::fromDER(*issuerDER);
    if (!issuer) return fail(issuer.error());
    return crypto::createCertificate(spec, subject, &*issuer, issuerKey);
}

}  // namespace

std::string formatTime(TimePoint t) {
    const auto offset = localOffset(t);
    const auto local = t + offset;
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<nanoseconds>(local - day)};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()),
                  static_cast<long long>(hms.hours().count()),
                  static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    std::string out = buf;
    if (auto ns = hms.subseconds().count(); ns != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
        std::string frac = buf;
        while (frac.back() == '0')
            frac.pop_back();
        out += frac;
    }
    if (offset == seconds(0)) return out + "Z";
    const auto abs = offset < seconds(0) ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < seconds(0) ? '-' : '+',
                  static_cast<long long>(abs.count() / 3600),
                  static_cast<long long>(abs.count() / 60 % 60));
    return out + buf;
}

Result<TimePoint> parseTime(std::string_view text) {
    auto bad = [&] { return fail("invalid time \"" + std::string(text) + "\""); };
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > text.size()) return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
         mi = digits(14, 2), s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return bad();
    const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                             day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return bad();
    TimePoint t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        long long ns = 0, scale = 100000000;
        size_t n = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
            ns += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (n == 0 || n > 9) return bad();
        t += duration_cast<system_clock::duration>(nanoseconds(ns));
    }
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) return t;
    if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':')
        return bad();
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad();
    const auto offset = hours(*oh) + minutes(*om);
    return text[at] == '+' ? t - offset : t + offset;
}

Result<Credential> Store::issue(const std::string& group, const std::string& resource, bool admin,
                                bool invitation, TimePoint expires) {
    if (!validIdentity(group) || !validIdentity(resource)) return fail(kInvalidIdentity);
    auto key = crypto::PrivateKey::generate(crypto::KeyAlgorithm::Ed25519);
    if (!key) return fail(key.error());
    auto caKey = crypto::PrivateKey::fromPKCS8(CAKey);
    if (!caKey) return fail(caKey.error());
    crypto::CertificateSpec spec;
    spec.commonName = randomID();
    spec.keyUsage = crypto::kDigitalSignature;
    spec.extendedKeyUsage = {crypto::ExtendedKeyUsage::ClientAuth};
    spec.notBefore = system_clock::now() - kBackdate;
    spec.notAfter = expires;
    auto cert = makeCertificate(spec, *key, &CA, *caKey);
    if (!cert) return fail(cert.error());
    auto der = key->pkcs8();
    if (!der) return fail(der.error());
    Members[cert->fingerprint()] = Member{group, resource, admin, invitation, false, expires};
    Credential c;
    c.Agent = Agent;
    c.Group = group;
    c.Resource = resource;
    c.CA = CA;
    c.Certificate = cert->der();
    c.Key = std::move(*der);
    c.Invitation = invitation;
    return c;
}

protocol::Value toJSON(const Store& s) {
    protocol::Value members = protocol::Value::object();
    for (const auto& [fp, m] : s.Members) {
        protocol::Value v = {{"group", m.Group}, {"resource", m.Resource}};
        if (m.Admin) v["admin"] = true;
        if (m.Invitation) v["invitation"] = true;
        if (m.Revoked) v["revoked"] = true;
        v["expires"] = formatTime(m.Expires);
        members[fp] = std::move(v);
    }
    return {{"agent", s.Agent},
            {"ca", crypto::base64Encode(s.CA)},
            {"ca_key", crypto::base64Encode(s.CAKey)},
            {"server_certificate", crypto::base64Encode(s.ServerCertificate)},
            {"server_key", crypto::base64Encode(s.ServerKey)},
            {"members", std::move(members)}};
}

Result<Store> storeFromJSON(const protocol::Value& v) {
    if (!v.is_object()) return fail("store: not a JSON object");
    Store s;
    s.Agent = protocol::asString(v, "agent");
    for (auto [key, field] : {std::pair{"ca", &s.CA}, std::pair{"ca_key", &s.CAKey},
                              std::pair{"server_certificate", &s.ServerCertificate},
                              std::pair{"server_key", &s.ServerKey}}) {
        auto b = bytesKey(v, key);
        if (!b) return fail(b.error());
        *field = std::move(*b);
    }
    if (auto members = v.find("members"); members != v.end() && members->is_object()) {
        for (const auto& [fp, m] : members->items()) {
            auto expires = parseTime(protocol::asString(m, "expires"));
            if (!expires) return fail(annotate("store: member " + fp, expires.error()));
            s.Members[fp] = Member{protocol::asString(m, "group"),
                                   protocol::asString(m, "resource"),
                                   flag(m, "admin"),
                                   flag(m, "invitation"),
                                   flag(m, "revoked"),
                                   *expires};
        }
    }
    return s;
}

Result<Store> ReadStore(const std::string& path) {
    auto text = platform::readFile(path, kMaxStoreFile);
    if (!text) return fail(text.error());
    auto v = protocol::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail("read store " + path + ": invalid JSON");
    return storeFromJSON(v);
}

Status WritePrivate(const std::string& path, const protocol::Value& value) {
    const std::string text =
        value.dump(2, ' ', false, protocol::Value::error_handler_t::replace) + "\n";
    auto abs = platform::absolutePath(path);
    if (!abs) return fail(abs.error());
    const std::string dirPath = platform::dirName(*abs);
    if (auto made = platform::makeDirs(dirPath, 0700); !made) return made;
    auto dir = platform::Dir::open(dirPath);
    if (!dir) return fail(dir.error());
    auto tmp = dir->createTemp(".", ".resource-");
    if (!tmp) return fail(tmp.error());
    auto written = [&]() -> Status {
        if (auto st = tmp->file.writeAll(crypto::asBytes(text)); !st) return st;
        if (auto st = tmp->file.sync(); !st) return st;
        if (auto st = tmp->file.close(); !st) return st;
        return dir->rename(tmp->name, abs->substr(abs->rfind(platform::pathSeparator()) + 1));
    }();
    if (!written) {
        (void)tmp->file.close();
        (void)dir->remove(tmp->name);
    }
    return written;
}

Status Bootstrap(const std::string& storePath, const std::string& credentialPath,
                 const std::string& agent, const std::string& group, const std::string& resource) {
    if (!validIdentity(agent) || !validIdentity(group) || !validIdentity(resource))
        return fail(kInvalidBootstrapIdentity);
    for (const auto* path : {&storePath, &credentialPath}) {
        if (occupied(*path)) return fail(kDestinationExists);
    }
    const auto now = system_clock::now();

    auto caKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::Ed25519);
    if (!caKey) return fail(caKey.error());
    crypto::CertificateSpec caSpec;
    caSpec.commonName = kCAName;
    caSpec.ca = true;
    caSpec.keyUsage = crypto::kDigitalSignature | crypto::kCertSign;
    caSpec.notBefore = now - kBackdate;
    caSpec.notAfter = addYears(now, 5);
    auto ca = makeCertificate(caSpec, *caKey, nullptr, *caKey);
    if (!ca) return fail(ca.error());
    auto caKeyDER = caKey->pkcs8();
    if (!caKeyDER) return fail(caKeyDER.error());

    Store store;
    store.Agent = agent;
    store.CA = ca->der();
    store.CAKey = std::move(*caKeyDER);

    auto serverKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::Ed25519);
    if (!serverKey) return fail(serverKey.error());
    crypto::CertificateSpec serverSpec;
    serverSpec.commonName = kServerName;
    serverSpec.dnsNames = {std::string(kServerName)};
    serverSpec.keyUsage = crypto::kDigitalSignature;
    serverSpec.extendedKeyUsage = {crypto::ExtendedKeyUsage::ServerAuth};
    serverSpec.notBefore = now - kBackdate;
    serverSpec.notAfter = addYears(now, 1);
    auto server = makeCertificate(serverSpec, *serverKey, &store.CA, *caKey);
    if (!server) return fail(server.error());
    auto serverKeyDER = serverKey->pkcs8();
    if (!serverKeyDER) return fail(serverKeyDER.error());
    store.ServerCertificate = server->der();
    store.ServerKey = std::move(*serverKeyDER);

    auto admin =
        store.issue(group, resource, /*admin=*/true, /*invitation=*/false, addYears(now, 1));
    if (!admin) return fail(admin.error());
    if (auto st = WritePrivate(credentialPath, toJSON(*admin)); !st) return st;
    return WritePrivate(storePath, toJSON(store));
}

}  // namespace corv::resourcesideband
