#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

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

// The names in the directory `fd`, without "." and "..".
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> out;
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

// A chain of `levels` directories named `name` below `top`, each but the
// last holding `sibling` (a file) when it is given. Every step is relative
// to the one before, so the chain may be longer than a path the system takes
// at once; removeDeep takes it down again.
void nest(const std::string& top, const std::string& name, size_t levels,
          const std::string& sibling = "") {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << top;
    for (size_t i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i;
        if (!sibling.empty() && i + 1 < levels) {
            int f = ::openat(fd, sibling.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            ::close(f);
        }
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << "level " << i;
        fd = next;
    }
    ::close(fd);
}

// Removes everything below `top`, however deep, holding two descriptors at
// most: each subdirectory's entries are lifted into `top` before it goes.
void removeDeep(const std::string& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    size_t lifted = 0;
    for (bool again = true; again;) {
        again = false;
        for (const auto& n : namesIn(fd)) {
            if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
            int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            for (const auto& c : namesIn(sub)) {
                const std::string up = "lifted-" + std::to_string(lifted++);
                (void)::renameat(sub, c.c_str(), fd, up.c_str());
            }
            ::close(sub);
            (void)::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
            again = true;
        }
    }
    ::close(fd);
}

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

TEST_F(Tree, NamesTheOtherSideWouldRefuseAreSkipped) {
    put("a\\b", "pushed by the Agent");
    put("dir\\x/inner", "i");
    put("ok", "y");
    // 21 names of 200 bytes: the last one's path passes 4096 bytes.
    fs::create_directories(root);
    nest(root, std::string(200, 'n'), 21);
    auto m = Walk({}, root, nullptr, false, kMaxEntries, false);
    removeDeep(root);
    ASSERT_TRUE(m) << m.error().text();
    std::string longest = std::string(200, 'n');
    for (int i = 1; i < 20; ++i)
        longest += "/" + std::string(200, 'n');
    ASSERT_EQ(m->Entries.size(), 21u);
    EXPECT_EQ(m->Entries.back().Path, "ok");
    EXPECT_EQ(m->Entries[19].Path, longest);
    EXPECT_EQ(m->Skipped,
              (std::vector<Skip>{{"a\\b", "invalid name"},
                                 {"dir\\x", "invalid name"},
                                 {longest + "/" + std::string(200, 'n'), "path too long"}}));
    for (const auto& e : m->Entries)
        EXPECT_TRUE(validRelative(e.Path)) << e.Path;
}

TEST_F(Tree, ADeepTreeWalksWithAFewDescriptors) {
    // Each level holds a file after its subdirectory, so the walk comes
    // back to every level once the one below it is done.
    fs::create_directories(root);
    constexpr size_t kLevels = 200;
    nest(root, "d", kLevels, "f");
    struct cleanup {
        std::string top;
        ~cleanup() { removeDeep(top); }
    } removed{root};
    // Far fewer descriptors than levels, in a child process of its own.
    auto walkWithFewDescriptors = [&] {
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
        auto m = Walk({}, root, nullptr, true, kMaxEntries, false);
        if (!m) {
            std::fprintf(stderr, "walk failed: %s\n", m.error().text().c_str());
            _exit(1);
        }
        if (m->Entries.size() != 2 * kLevels - 1 || !m->Skipped.empty()) {
            std::fprintf(stderr, "%zu entries, %zu skipped\n", m->Entries.size(),
                         m->Skipped.size());
            _exit(2);
        }
        _exit(0);
    };
    EXPECT_EXIT(walkWithFewDescriptors(), ::testing::ExitedWithCode(0), "");
}

// Runs `fn` on a thread whose stack is `bytes` long.
void onStackOf(size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
    ::pthread_join(t, nullptr);
    ::pthread_attr_destroy(&attr);
}

TEST_F(Tree, TheDeepestPathTheOtherSideTakesIsWalkedAndNoDeeper) {
    // "a/a/.../a" of 2048 names is 4095 bytes; one more name is too long.
    fs::create_directories(root);
    nest(root, "a", 2049);
    // However deep, the walk needs no more stack than a shallow one.
    Result<Manifest> m = fail("not walked");
    onStackOf(256 * 1024, [&] { m = Walk({}, root, nullptr, false, kMaxEntries, false); });
    removeDeep(root);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->Entries.size(), 2048u);
    EXPECT_EQ(m->Entries.back().Path.size(), 4095u);
    ASSERT_EQ(m->Skipped.size(), 1u);
    EXPECT_EQ(m->Skipped[0].Reason, "path too long");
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
