#include "platform/FsInspect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/Descriptors.h"
#include "platform/Fs.h"
#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

using testing::TempDir;
using testing::writeText;

TEST(FsInspect, ListsAFolderThroughADescriptorWithoutMovingIt) {
    TempDir dir;
    writeText(dir / "b", "");
    writeText(dir / ".hidden", "");
    std::filesystem::create_directory(dir / "sub");
    auto fd = fs::open(dir.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    for (int round = 0; round < 2; ++round) {
        auto names = fs::enumerateDirectory(fd->get());
        ASSERT_TRUE(names) << names.error().error.message;
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b", "sub"}));
    }
    auto file = fs::open((dir / "b").string(), O_RDONLY);
    ASSERT_TRUE(file);
    auto refused = fs::enumerateDirectory(file->get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, fs::ListingStage::start);
    EXPECT_EQ(refused.error().error.code, ENOTDIR);
}

TEST(FsInspect, RealPathResolvesLinksAndNeedsEveryComponent) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto canonicalDir = fs::realPath(dir.str());
    ASSERT_TRUE(canonicalDir);
    auto viaLink = fs::realPath((dir / "link" / "." / ".." / "link").string());
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(*viaLink, *canonicalDir + "/real");
    EXPECT_EQ(fs::realPath((dir / "missing").string()).error().code, ENOENT);
    EXPECT_EQ(fs::realPath("").error().code, ENOENT);
    EXPECT_EQ(fs::realPath(std::string("/tmp\0x", 6)).error().code, EINVAL);
}

TEST(Descriptors, LimitAndOpenDescriptors) {
    auto limit = descriptors::openFileLimit();
    ASSERT_TRUE(limit);
    struct rlimit raw {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raw), 0);
    EXPECT_EQ(limit->unlimited, raw.rlim_cur == RLIM_INFINITY);
    if (!limit->unlimited) {
        EXPECT_EQ(limit->soft, raw.rlim_cur);
    }

    int fd = ::dup(0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(descriptors::isOpen(fd));
    ::close(fd);
    EXPECT_FALSE(descriptors::isOpen(fd));
}

}  // namespace
}  // namespace dudodozo::platform
