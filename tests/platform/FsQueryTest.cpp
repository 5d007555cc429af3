#include "platform/FsQuery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/HostileFiles.h"
#include "support/TempDir.h"

namespace dudodozo::platform::fs {
namespace {

using testing::HostileNode;
using testing::TempDir;
using testing::writeText;

TEST(FsQuery, ListsEntriesWithTypesAndStopsPastTheMaximum) {
    TempDir temp;
    writeText(temp.path() / "file", "x");
    std::filesystem::create_directories(temp.path() / "folder");
    ASSERT_EQ(::symlink("file", (temp.path() / "link").c_str()), 0);
    auto dir = open(temp.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    auto entries = listDirectoryEntries(dir->get());
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "file");
    EXPECT_EQ((*entries)[0].type, DirectoryEntry::Type::regular);
    EXPECT_EQ((*entries)[1].type, DirectoryEntry::Type::directory);
    EXPECT_EQ((*entries)[2].type, DirectoryEntry::Type::symlink);
    auto capped = listDirectoryEntries(dir->get(), 1);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 2u);
    // The descriptor itself can be listed again: its offset was not used.
    EXPECT_EQ(listDirectoryEntries(dir->get())->size(), 3u);
}

TEST(FsQuery, BeneathRefusesLinksAnywhere) {
    TempDir temp;
    writeText(temp.path() / "real" / "file", "x");
    ASSERT_EQ(::symlink("real", (temp.path() / "alias").c_str()), 0);
    auto dir = open(temp.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(statBeneath(dir->get(), "real/file"));
    EXPECT_TRUE(statBeneath(dir->get(), ".")->isDirectory());
    auto viaLink = statBeneath(dir->get(), "alias/file");
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(viaLink.error().code, ELOOP);
    EXPECT_EQ(statBeneath(dir->get(), "alias").error().code, ELOOP);
    EXPECT_TRUE(statFollowing((temp.path() / "alias" / "file").string()));
    EXPECT_EQ(readLink((temp.path() / "alias").string()), "real");
    EXPECT_EQ(realPath((temp.path() / "alias" / "file").string()),
              (temp.path() / "real" / "file").string());
}

TEST(FsQuery, ReadsARegularFileUpToItsLimit) {
    TempDir temp;
    writeText(temp.path() / "record", "12345");
    auto dir = open(temp.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    auto exact = readRegularFile(dir->get(), "record", 5);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(std::string(exact->begin(), exact->end()), "12345");
    auto absolute = readRegularFile(AT_FDCWD, (temp.path() / "record").string(), 5);
    EXPECT_TRUE(absolute);
    auto over = readRegularFile(dir->get(), "record", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, EFBIG);
    EXPECT_EQ(readRegularFile(dir->get(), "missing", 5).error().code, ENOENT);
}

TEST(FsQuery, ReadingARegularFileRefusesEveryOtherNodeWithoutWaiting) {
    const std::pair<HostileNode, int> cases[] = {
        {HostileNode::link, ELOOP},    {HostileNode::danglingLink, ELOOP},
        {HostileNode::fifo, EINVAL},   {HostileNode::sparse2GiB, EFBIG},
        {HostileNode::folder, EISDIR}, {HostileNode::mode000, EACCES},
    };
    for (const auto& [node, code] : cases) {
        TempDir temp;
        const auto path = temp.path() / "record";
        testing::plantHostileNode(node, path, "{}");
        auto child = testing::runReaderAgainst(node, path, [&, code = code] {
            auto read = readRegularFile(AT_FDCWD, path.string(), 1 << 20);
            return !read && read.error().code == code;
        });
        EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally)
            << testing::toString(node) << ": " << child;
    }
}

}  // namespace
}  // namespace dudodozo::platform::fs
