// A decks parent folder, a deck registry and the callbacks of a publication (sources, derived
// notes, a stand-in runtime publisher), with git isolated from the machine's configuration.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

class PublicationFixture {
  public:
    PublicationFixture();
    ~PublicationFixture();
    PublicationFixture(const PublicationFixture&) = delete;
    PublicationFixture& operator=(const PublicationFixture&) = delete;

    // A New Deck request for the display name, with every callback filled.
    NativeDeckLifecycle::PublishRequest request(const std::string& displayName) const;
    NativeDeckLifecycle::RecoverRequest recovery() const;

    const std::filesystem::path& root() const { return tmp_.path(); }
    std::filesystem::path decks() const { return tmp_ / "Decks"; }
    std::string decksPath() const { return decks().string(); }
    const std::string& registryPath() const { return registryPath_; }
    std::string inventoryPath() const;

    // The registry as it is now; aborts the test when it cannot be read.
    NativeDeckRegistrySnapshot registry() const;
    // The names in the decks folder, without the lock file.
    std::vector<std::string> parentNames() const;
    // Every regular file below a folder, by relative path, with its bytes (".git" left out).
    static std::map<std::string, std::string> files(const std::filesystem::path& folder);
    // The subjects of the commits of a repository, newest first.
    static std::string gitLog(const std::filesystem::path& folder);

  private:
    TempDir tmp_;
    std::string registryPath_;
    ScopedEnv gitGlobal_, gitSystem_;
};

// The stand-in runtime publisher: writes the runtime's two members into the stage and proves
// them.
NativeDeckLifecycle::RuntimePublisher fakeRuntimePublisher();

}  // namespace dudodozo::testing
