#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/crypto.hpp"
#include "dirsync/dirsync.hpp"
#include "testsupport.hpp"

namespace corv::dirsync {
namespace {

namespace fs = std::filesystem;

class Tree : public ::testing::Test {
  protected:
    void SetUp() override { root = fs::canonical(tmp.path()).string() + "/root"; }

    void put(const std::string& rel, const std::string& content = "x", mode_t mode = 0644) {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
    }
    void mkdir(const std::string& rel, mode_t mode = 0755) {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
    }

    static std::vector<std::string> paths(const Manifest& m) {
        std::vector<std::string> out;
        for (const auto& e : m.Entries)
            out.push_back(e.Path);
        return out;
    }

    testsupport::TempDir tmp;
    std::string root;
};

TEST_F(Tree, WalkIsDepthFirstInByteOrderAndSkipsLinksAndSpecials) {
    put("b.txt", "hello", 0640);
    put("a/z", "");
    put("a/b/c", "cc");
    put("A", "upper");
    put("é", "utf8");
    mkdir("empty", 0700);
    fs::create_symlink("/etc", fs::path(root) / "a/link");
    fs::create_symlink("b.txt", fs::path(root) / "rel-link");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);

    auto m = Walk({}, root, nullptr, false, kMaxEntries, false);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(paths(*m),
              (std::vector<std::string>{"A", "a", "a/b", "a/b/c", "a/z", "b.txt", "empty", "é"}));
    EXPECT_EQ(
        m->Skipped,
        (std::vector<Skip>{{"a/link", "symlink"}, {"fifo", "special"}, {"rel-link", "symlink"}}));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/b.txt").c_str(), &st), 0);
    const Entry& b = m->Entries[5];
    EXPECT_EQ(b, (Entry{"b.txt", "file", 5,
                        st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000, 0640, ""}));
    EXPECT_EQ(m->Entries[6], (Entry{"empty", "dir", 0, 0, 0700, ""}));
}

TEST_F(Tree, ExcludedDirectoriesLeaveNoTraceAndChecksumsAreHex) {
    put("keep/a.txt", "abc");
    put("keep/build/out.o", "o");
    put("build/x", "x");
    put("t.tmp", "t");
    fs::create_symlink("/", fs::path(root) / "build/link");
    auto matcher = NewMatcher({"build/", "*.tmp"});
    ASSERT_TRUE(matcher);
    auto m = Walk({}, root, &*matcher, true, kMaxEntries, false);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(paths(*m), (std::vector<std::string>{"keep", "keep/a.txt"}));
    EXPECT_TRUE(m->Skipped.empty());
    EXPECT_EQ(m->Entries[1].SHA256, crypto::hexEncode(crypto::sha256("abc")));
    EXPECT_TRUE(m->Entries[0].SHA256.empty());
}

TEST_F(Tree, TheEntryLimitCountsManifestEntriesOnly) {
    put("a/1");
    put("a/2");
    put("b");
    fs::create_symlink("b", fs::path(root) / "l");  // skipped: not counted
    put("x.tmp");                                   // excluded: not counted
    auto matcher = NewMatcher({"*.tmp"});
    auto exact = Walk({}, root, &*matcher, false, 4, false);
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->Entries.size(), 4u);
    auto over = Walk({}, root, &*matcher, false, 3, false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "too many entries");
    EXPECT_EQ(walkCode(over.error()), "too_many_entries");
}

TEST_F(Tree, ConfinedWalksStayInsideTheRoots) {
    put("shared/docs/a", "a");
    put("outside/secret", "s");
    fs::create_symlink(root + "/outside", fs::path(root) / "shared/jump");
    fs::create_symlink(root + "/shared/docs", fs::path(root) / "shared/docs-link");
    const std::vector<std::string> roots = {root + "/shared"};

    auto docs = Walk(roots, root + "/shared/docs", nullptr, false, kMaxEntries, true);
    ASSERT_TRUE(docs) << docs.error().text();
    EXPECT_EQ(paths(*docs), (std::vector<std::string>{"a"}));

    struct Case {
        std::string path;
        std::string_view code;
    };
    const std::vector<Case> refused = {
        {root + "/outside", "path_outside_root"},
        {root + "/shared/../outside", "path_outside_root"},
        {root + "/shared/jump", "path_outside_root"},       // a link below the root
        {root + "/shared/jump/x", "path_outside_root"},     // ...and through it
        {root + "/shared/docs-link", "path_outside_root"},  // even to inside
        {"shared/docs", "path_outside_root"},               // not absolute
        {root + "/shared/docs/a", "not_a_directory"},
        {root + "/shared/missing", "not_a_directory"},
    };
    for (const auto& c : refused) {
        auto m = Walk(roots, c.path, nullptr, false, kMaxEntries, true);
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(walkCode(m.error()), c.code) << c.path << ": " << m.error().text();
    }
    // A root spelled in another case opens that root.
    auto upper = Walk({root + "/Shared"}, root + "/SHARED", nullptr, false, kMaxEntries, true);
    ASSERT_FALSE(upper);  // /SHARED itself does not exist...
    auto folded = Walk({root + "/shared"}, root + "/SHARED", nullptr, false, kMaxEntries, true);
    ASSERT_TRUE(folded) << folded.error().text();  // ...but the root it names does
    EXPECT_EQ(paths(*folded), (std::vector<std::string>{"docs", "docs/a"}));
    EXPECT_EQ(folded->Skipped.size(), 2u);
}

TEST_F(Tree, ConfinedOperations) {
    put("shared/f", "f");
    put("shared/full/x", "x");
    put("outside/keep", "k");
    fs::create_symlink(root + "/outside", fs::path(root) / "shared/jump");
    const std::vector<std::string> roots = {root + "/shared"};
    const std::string top = root + "/shared";

    // EnsureRoot creates the last element only, inside a root.
    EXPECT_TRUE(EnsureRoot(roots, top + "/new", true));
    EXPECT_TRUE(fs::is_directory(top + "/new"));
    EXPECT_TRUE(EnsureRoot(roots, top + "/new", true));
    EXPECT_EQ(walkCode(EnsureRoot(roots, top + "/a/b", true).error()), "not_a_directory");
    EXPECT_EQ(walkCode(EnsureRoot(roots, root + "/outside/new", true).error()),
              "path_outside_root");
    EXPECT_FALSE(fs::exists(root + "/outside/new"));
    EXPECT_TRUE(EnsureRoot({}, root + "/mine", false));
    EXPECT_TRUE(fs::is_directory(root + "/mine"));

    // MkdirUnder: an existing directory is fine, a file or a link is not.
    EXPECT_TRUE(MkdirUnder(roots, top, "d", 0750, true));
    EXPECT_TRUE(MkdirUnder(roots, top, "d", 0750, true));
    EXPECT_TRUE(MkdirUnder(roots, top, "d/e", 0750, true));
    EXPECT_EQ(walkCode(MkdirUnder(roots, top, "f", 0755, true).error()), "not_a_directory");
    EXPECT_EQ(walkCode(MkdirUnder(roots, top, "jump", 0755, true).error()), "path_outside_root");
    EXPECT_EQ(walkCode(MkdirUnder(roots, top, "jump/x", 0755, true).error()), "path_outside_root");
    EXPECT_FALSE(fs::exists(root + "/outside/x"));

    // RemoveUnder: one name, never through or of a link, never recursive.
    auto full = RemoveUnder(roots, top, "full", true);
    ASSERT_FALSE(full);
    EXPECT_TRUE(isNotEmpty(full.error()));
    EXPECT_EQ(walkCode(RemoveUnder(roots, top, "jump", true).error()), "path_outside_root");
    EXPECT_EQ(walkCode(RemoveUnder(roots, top, "jump/keep", true).error()), "path_outside_root");
    EXPECT_TRUE(fs::exists(root + "/outside/keep"));
    EXPECT_TRUE(fs::is_symlink(top + "/jump"));
    EXPECT_TRUE(RemoveUnder(roots, top, "full/x", true));
    EXPECT_TRUE(RemoveUnder(roots, top, "full", true));
    EXPECT_FALSE(fs::exists(top + "/full"));
    EXPECT_EQ(walkCode(RemoveUnder(roots, top, "full", true).error()), "not_a_directory");

    // StatUnder tells links and directories apart and a missing name is no
    // error.
    auto link = StatUnder(roots, top, "jump", true);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->exists && link->isLink && !link->isDir);
    auto d = StatUnder(roots, top, "d", true);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->exists && d->isDir);
    auto gone = StatUnder(roots, top, "nothing", true);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->exists);
}

TEST_F(Tree, AnEndedTokenStopsTheWalkEvenWithinAHugeFile) {
    put("a/b");
    async::CancelSource cancelled;
    cancelled.cancel();
    auto m = Walk({}, root, nullptr, false, kMaxEntries, false, cancelled.token());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(async::kCanceled)) << m.error().text();

    // Hashing a sparse terabyte would take many minutes; the deadline ends it.
    put("huge", "");
    std::error_code ec;
    fs::resize_file(fs::path(root) / "huge", uintmax_t{1} << 40, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    async::CancelSource soon(async::Token(), std::chrono::milliseconds(200));
    auto hashed = Walk({}, root, nullptr, true, kMaxEntries, false, soon.token());
    ASSERT_FALSE(hashed);
    EXPECT_TRUE(hashed.error().is(async::kDeadlineExceeded)) << hashed.error().text();
}

}  // namespace
}  // namespace corv::dirsync
