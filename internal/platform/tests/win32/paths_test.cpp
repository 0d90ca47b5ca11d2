// Path names by Windows rules, and the program's own files on Windows.

#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "platform/win32/win32.hpp"
#include "testsupport.hpp"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(WinPaths, CleanPathTakesBothSeparatorsAndKeepsTheVolume) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "."},
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"C:\\..", "C:\\"},
        {"C:\\srv\\a\\", "C:\\srv\\a"},
        {"C:/srv//a/./b/../", "C:\\srv\\a"},
        {"C:\\srv\\a\\..\\..\\..", "C:\\"},
        {"C:", "C:."},
        {"C:a\\..\\..", "C:.."},
        {"\\\\server\\share\\a\\..\\..", "\\\\server\\share\\"},
        {"//server/share/x", "\\\\server\\share\\x"},
        {"\\a\\..\\..", "\\"},
        {"a/b\\..\\c", "a\\c"},
        {"abc/../../x", "..\\x"},
        {"a\\..b", "a\\..b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(pathSeparator(), '\\');
}

TEST(WinPaths, AbsoluteMeansADriveWithASeparatorOrAShare) {
    struct Case {
        std::string path;
        bool absolute;
    } cases[] = {
        {"C:\\x", true},         {"c:/x", true},  {"\\\\srv\\share", true},
        {"//srv/share/x", true}, {"C:x", false},  {"\\x", false},
        {"/x", false},           {"x\\y", false}, {"", false},
        {"\\\\srv", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(WinPaths, RelativePathAndWithinIgnoreCaseAndSeparators) {
    struct Case {
        std::string base, target;
        std::optional<std::string> want;
    } cases[] = {
        {"C:\\srv", "c:/SRV", "."},
        {"C:\\srv", "C:\\srv\\a\\b", "a\\b"},
        {"C:\\Srv\\a", "c:\\srv\\b\\c", "..\\b\\c"},
        {"C:\\srv\\a\\b", "C:\\srv", "..\\.."},
        {"C:\\srv", "C:\\srvx\\a", "..\\srvx\\a"},
        {"C:\\srv", "D:\\srv", std::nullopt},
        {"C:\\srv", "srv", std::nullopt},
        {"a/b", "a/c", "..\\c"},
        {"..\\a", "b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativePath(c.base, c.target), c.want) << c.base << " -> " << c.target;
    EXPECT_TRUE(isWithin("C:\\srv", "C:/SRV/a"));
    EXPECT_FALSE(isWithin("C:\\srv", "C:\\srv\\..\\etc"));
    EXPECT_FALSE(isWithin("C:\\srv", "C:\\srvx"));
    EXPECT_FALSE(isWithin("C:\\srv", "D:\\srv"));
}

TEST(WinPaths, AbsoluteResolvedAndDirectory) {
    TempDir tmp;
    auto abs = absolutePath("a/./b");
    ASSERT_TRUE(abs) << abs.error().text();
    EXPECT_TRUE(isAbsolutePath(*abs)) << *abs;
    EXPECT_TRUE(abs->ends_with("\\a\\b")) << *abs;

    auto resolved = resolveLinks(tmp.str());
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_TRUE(isAbsolutePath(*resolved)) << *resolved;
    EXPECT_FALSE(resolved->starts_with("\\\\?\\")) << *resolved;
    auto again = resolveLinks(*resolved);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *resolved);

    auto dir = isDirectory(tmp.str());
    ASSERT_TRUE(dir);
    EXPECT_TRUE(*dir);
    auto file = isDirectory(tmp.file("f", "x"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(*file);
    auto missing = isDirectory(tmp.str() + "\\missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist)) << missing.error().text();
    EXPECT_FALSE(resolveLinks(tmp.str() + "\\missing"));
}

TEST(WinFiles, ReadFileLimitsAndRefusesDirectories) {
    TempDir tmp;
    auto path = tmp.file("f", "content");
    auto r = readFile(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "content");
    auto big = readFile(path, 3);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().is(kFileTooLarge));
    auto missing = readFile(tmp.str() + "\\missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kNotExist));
    EXPECT_EQ(missing.error().text().rfind("open ", 0), 0u) << missing.error().text();
    auto dir = readFile(tmp.str());
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().text().find("is a directory"), std::string::npos);

    auto reader = FileReader::open(path);
    ASSERT_TRUE(reader);
    std::string all;
    char buf[3];
    for (;;) {
        auto n = reader->read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        all.append(buf, *n);
    }
    EXPECT_EQ(all, "content");
}

TEST(WinFiles, MakeDirsAndAtomicReplace) {
    TempDir tmp;
    const std::string deep = tmp.str() + "\\a/b\\c";
    ASSERT_TRUE(makeDirs(deep, 0700));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "c"));
    ASSERT_TRUE(makeDirs(deep + "\\", 0700));  // already there
    auto onFile = makeDirs(tmp.file("plain", "x") + "\\d", 0700);
    EXPECT_FALSE(onFile);

    const std::string target = deep + "\\config";
    ASSERT_TRUE(writeFileAtomic(target, "one", 0600));
    ASSERT_TRUE(writeFileAtomic(target, "two", 0600));
    auto r = readFile(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "two");
    // Nothing but the file itself is left in the directory.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path() / "a" / "b" / "c"))
        ++entries;
    EXPECT_EQ(entries, 1u);
    // Into a missing directory: an error, and no file anywhere.
    EXPECT_FALSE(writeFileAtomic(tmp.str() + "\\missing\\config", "x", 0600));
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(WinFiles, DirNameKnowsBothSeparatorsAndRoots) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"C:\\a\\b", "C:\\a"}, {"C:/a/b", "C:/a"}, {"C:\\a", "C:\\"}, {"\\a", "\\"}, {"a", "."},
        {"a\\\\b", "a"},       {"C:a", "C:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dirName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corv::platform
