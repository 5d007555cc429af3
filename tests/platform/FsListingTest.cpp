#include "platform/FsListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "support/TempDir.h"

namespace dudodozo::platform::fs {
namespace {

TEST(FsListing, ListsEntriesWithoutDotsAndRefusesALink) {
    testing::TempDir dir;
    testing::writeText(dir / "a", "1");
    std::filesystem::create_directory(dir / ".hidden");
    std::filesystem::create_directory_symlink(dir.path(), dir / "link");
    auto names = listDirectory(dir.str()).value();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "link"}));
    EXPECT_FALSE(listDirectory((dir / "link").string()));
    EXPECT_EQ(listDirectory((dir / "missing").string()).error().code, ENOENT);
    EXPECT_EQ(realUserId(), static_cast<std::uint32_t>(::getuid()));
}

}  // namespace
}  // namespace dudodozo::platform::fs
