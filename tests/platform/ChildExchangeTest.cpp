#include "platform/ChildExchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ChildExchange runToEnd(LaunchedChild& child, ByteView input = {}) {
    std::vector<int> outputs = {child.output.get()};
    if (child.error.valid()) outputs.push_back(child.error.get());
    std::vector<std::size_t> limits = {1 << 20, 1 << 20};
    return collectChild(child.pid, outputs, limits, input, child.input.release(),
                        Clock::monotonicNow() + 10s);
}

TEST(ChildExchange, StartsInTheFolderADescriptorHoldsEvenAfterItMoved) {
    TempDir temp;
    std::filesystem::create_directories(temp.path() / "before");
    int folder = ::open((temp.path() / "before").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::filesystem::rename(temp.path() / "before", temp.path() / "after");

    ChildLaunch launch;
    launch.arguments = {"/bin/sh", "-c", "pwd; echo err >&2"};
    launch.directoryDescriptor = folder;
    launch.captureOutput = true;
    launch.captureError = true;
    auto child = launchChild(launch);
    ::close(folder);
    ASSERT_TRUE(child) << child.error().message;
    auto result = runToEnd(*child);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(toString(result.outputs[0]), (temp.path() / "after").string() + "\n");
    EXPECT_EQ(toString(result.outputs[1]), "err\n");
    EXPECT_EQ(result.exitStatus(), 0);
}

TEST(ChildExchange, ChildInheritsOnlyTheStandardDescriptorsAndTheGivenEnvironment) {
    // A descriptor without close-on-exec must still not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ChildLaunch launch;
    launch.arguments = {"/bin/sh", "-c", "/bin/ls /proc/self/fd; echo \"$ONLY\""};
    launch.environment = {"ONLY=this"};
    launch.directoryPath = "/";
    launch.captureOutput = true;
    auto child = launchChild(launch);
    ::close(leaky);
    ASSERT_TRUE(child);
    auto result = runToEnd(*child);
    // 0, 1, 2 and the descriptor ls opens for /proc/self/fd.
    EXPECT_EQ(toString(result.outputs[0]), "0\n1\n2\n3\nthis\n");
}

TEST(ChildExchange, LaunchRefusesUnsafeRequests) {
    ChildLaunch relative;
    relative.arguments = {"sh"};
    relative.directoryPath = "/";
    EXPECT_FALSE(launchChild(relative));
    ChildLaunch nul;
    nul.arguments = {"/bin/true"};
    nul.environment = {std::string("A=1\0B", 5)};
    nul.directoryPath = "/";
    EXPECT_FALSE(launchChild(nul));
}

}  // namespace
}  // namespace dudodozo::platform
