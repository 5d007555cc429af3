#include "install/Inst.h"

#include <memory>
#include <mutex>
#include <optional>

#include "model/DudodozoLegacyDefaultsMigration.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/FsTree.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

struct Settings {
    std::string port;
    std::string registryPath;
    std::string installRoot;
    bool locksInstallRoot = false;
    bool showsShipTerms = false;
    DudodozoRuntimeProfile runtimeProfile = DudodozoRuntimeProfile::combined;
    DudodozoRuntimeMode runtimeMode = DudodozoRuntimeMode::server;
    std::string profileArtifactRoot;
    bool allowsLegacyStateMigration = true;
    std::string decksRoot;
    bool wantsStarter = true;
};

std::string path(std::string_view key, std::string_view fallback) {
    return platform::paths::expandTilde(Inst::str(key, fallback));
}

bool isOn(std::string_view key, std::string_view fallback) {
    return Inst::str(key, fallback) == "YES";
}

Settings read() {
    Settings s;
    s.port = Inst::str("DudodozoPort", "8123");
    s.registryPath = path("DudodozoRegistry", "~/.dudodozo-registry.json");
    s.installRoot = path("DudodozoInstallRoot", "~/dudodozo");
    s.locksInstallRoot = isOn("DudodozoLocksInstallRoot", "NO");
    s.showsShipTerms = isOn("DudodozoShipTerms", "NO");
    s.runtimeProfile = parseRuntimeProfile(Inst::str("DudodozoRuntimeProfile", "combined"))
                           .value_or(DudodozoRuntimeProfile::combined);
    s.runtimeMode = parseRuntimeMode(Inst::str("DudodozoRuntimeMode", "server"))
                        .value_or(DudodozoRuntimeMode::server);
    s.profileArtifactRoot = path("DudodozoProfileArtifactRoot", "");
    s.allowsLegacyStateMigration = isOn("DudodozoAllowsLegacyStateMigration", "YES");
    s.decksRoot = path("DudodozoDecksRoot", "~/Decks");
    s.wantsStarter = isOn("DudodozoStarterDeck", "YES");
    return s;
}

std::mutex gMutex;
std::shared_ptr<const Settings> gSettings;

std::shared_ptr<const Settings> settings() {
    std::lock_guard lock(gMutex);
    if (!gSettings) gSettings = std::make_shared<const Settings>(read());
    return gSettings;
}

}  // namespace

std::string Inst::str(std::string_view key, std::string_view fallback) {
    auto bundle = platform::Bundle::main();
    if (bundle) {
        if (auto value = (*bundle)->string(key)) return *value;
    }
    return std::string(fallback);
}

std::string Inst::port() {
    return settings()->port;
}
std::string Inst::registryPath() {
    return settings()->registryPath;
}
std::string Inst::installRoot() {
    return settings()->installRoot;
}
bool Inst::locksInstallRoot() {
    return settings()->locksInstallRoot;
}
bool Inst::showsShipTerms() {
    return settings()->showsShipTerms;
}
DudodozoRuntimeProfile Inst::runtimeProfile() {
    return settings()->runtimeProfile;
}
DudodozoRuntimeMode Inst::runtimeMode() {
    return settings()->runtimeMode;
}
std::string Inst::profileArtifactRoot() {
    return settings()->profileArtifactRoot;
}
bool Inst::allowsLegacyStateMigration() {
    return settings()->allowsLegacyStateMigration;
}
std::string Inst::decksRoot() {
    return settings()->decksRoot;
}
bool Inst::wantsStarter() {
    return settings()->wantsStarter;
}

std::string Inst::registryURL() {
    return registryPath();
}

DudodozoAttachmentStore Inst::attachmentStore() {
    return DudodozoAttachmentStore(registryPath() + ".inputs");
}

void Inst::migrateLegacyIdentity() {
    if (!allowsLegacyStateMigration()) return;
    std::string legacy = platform::paths::expandTilde("~/.deck-kit-registry.json");
    std::string current = registryPath();
    if (!platform::fs::exists(current) && platform::fs::exists(legacy)) {
        if (auto status = platform::fs::statFollowing(legacy)) {
            (void)platform::fs::copyFile(legacy, current, status->permissions() & 0777);
        }
    }
    auto suite = platform::UserDefaults::suite("eu.tovrik.deck");
    DudodozoLegacyDefaultsMigration::apply(platform::UserDefaults::standard(),
                                           suite ? suite->get() : nullptr, locksInstallRoot());
}

void Inst::configureSavePanelDefaults() {
    platform::UserDefaults::standard().registerDefaults(
        {{"NSNavPanelExpandedStateForSaveMode", true},
         {"NSNavPanelExpandedSizeForSaveMode", "{1007, 576}"}});
}

void Inst::resetForTesting() {
    std::lock_guard lock(gMutex);
    gSettings.reset();
}

}  // namespace dudodozo
