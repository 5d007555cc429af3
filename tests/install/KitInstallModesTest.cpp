// The toolkit is installed with exactly the modes its release record names (0644 or 0755),
// whatever the umask: the help deck compares raw permission bits with the record, the runtime
// refresh reduced modes, and both must agree on an installed toolkit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "install/DudodozoReleaseIdentity.h"
#include "install/KitInstaller.h"
#include "platform/Json.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;

class Umask {
  public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST(KitInstallModes, TheShippedToolkitIsInstalledWithItsRecordedModesUnderUmask002) {
    testing::TempDir dir{"modes"};
    const std::string kit = std::string(CORVANTIS_BUNDLE_DIR) + "/Contents/Resources/kit";
    const std::string dest = dir.str() + "/dudodozo";
    Umask mask(002);
    auto installed = KitInstaller::install(kit, dest, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(installed) << installed.error().description();

    auto record = platform::parseJson(testing::readText(dest + "/dudodozo-release.json")).value();
    std::size_t checked = 0;
    for (const auto& [path, entry] : record["runtimeManifest"]["files"].items()) {
        struct stat st {};
        ASSERT_EQ(::lstat((dest + "/" + path).c_str(), &st), 0) << path;
        EXPECT_EQ(static_cast<int>(st.st_mode & 07777), entry["mode"].get<int>()) << path;
        ++checked;
    }
    EXPECT_GT(checked, 5u);
    EXPECT_TRUE(record["runtimeManifest"]["files"].contains("starter-marks/corvantis.json"));
    EXPECT_TRUE(NativeRuntimeVerifier::trustedRuntime(
        dest, std::string(DudodozoReleaseIdentity::manifestSHA256)));
}

}  // namespace
}  // namespace dudodozo
