#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/FsVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace dudodozo::platform::fs {
namespace {

using testing::TempDir;
using testing::writeText;

TEST(FsDescriptor, ReadsInPiecesAndDuplicates) {
    TempDir tmp;
    writeText(tmp / "f", "hello");
    auto fd = open((tmp / "f").string(), O_RDONLY);
    ASSERT_TRUE(fd);
    std::uint8_t buffer[3];
    EXPECT_EQ(readSome(fd->get(), buffer), 3u);
    auto copy = duplicate(fd->get());
    ASSERT_TRUE(copy);
    EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
    // The duplicate shares the offset.
    EXPECT_EQ(readSome(copy->get(), buffer), 2u);
    EXPECT_EQ(readSome(fd->get(), buffer), 0u);
    EXPECT_FALSE(readSome(-1, buffer));
    EXPECT_FALSE(duplicate(-1));
    // Rewound, the file reads from its start again.
    ASSERT_TRUE(rewind(fd->get()));
    EXPECT_EQ(readSome(fd->get(), buffer), 3u);
    EXPECT_FALSE(rewind(-1));
    // Non-blocking: an empty pipe answers EAGAIN instead of waiting.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]), writer(ends[1]);
    ASSERT_TRUE(setNonBlocking(reader.get()));
    auto empty = readSome(reader.get(), buffer);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, EAGAIN);
}

TEST(FsDescriptor, ListsAFolderWithoutMovingIt) {
    TempDir tmp;
    writeText(tmp / "a", "");
    writeText(tmp / "b", "");
    std::filesystem::create_directory(tmp / "c");
    auto dir = open(tmp.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    for (int round = 0; round < 2; ++round) {
        auto names = listDirectory(dir->get());
        ASSERT_TRUE(names);
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
    }
    auto file = open((tmp / "a").string(), O_RDONLY);
    EXPECT_FALSE(listDirectory(file->get()));
}

TEST(FsDescriptor, DescriptorPath) {
    TempDir tmp;
    writeText(tmp / "f", "");
    auto fd = open((tmp / "f").string(), O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(descriptorPath(fd->get()), realPath((tmp / "f").string()));
    EXPECT_FALSE(descriptorPath(-1));
}

TEST(FsVolume, DescribesTheVolumeOfAPath) {
    TempDir tmp;
    auto info = volumeOf(tmp.str());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->fileSystemType.empty());
    EXPECT_LE(info->fileSystemType.size(), 16u);
    EXPECT_FALSE(info->mountPoint.empty());
    EXPECT_FALSE(volumeOf((tmp / "missing").string()));
    EXPECT_FALSE(realPath((tmp / "missing").string()));
    std::filesystem::create_directory_symlink(tmp.path(), tmp / "link");
    EXPECT_EQ(realPath((tmp / "link").string()), realPath(tmp.str()));
}

}  // namespace
}  // namespace dudodozo::platform::fs
