// DeckGitControlObservation: where the toolkit-sync read lock of a deck lives, and the proof that
// the deck folder is still the one observed. It opens the deck root, records the identity of the
// root, of its ".git" entry and of the git directory that entry names, confirms the repository
// with one bounded "git rev-parse" when git may be used, and names the controlDirectory that holds
// the lock file. validate() later proves that none of this changed and that no runtime sync is
// under way (".dudodozo-runtime-syncing" absent).
//
// An observation owns the open root descriptor for its whole life; it is not copyable and is used
// by one thread. DeckGitLookupRunner is stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Fs.h"

namespace dudodozo {

struct DeckGitLookupFailure {
    enum class Kind { unsafeRoot, unsafeGitEntry, changed, launch, timeout, output, invalidResult };
    Kind kind = Kind::changed;
    // One of the three user texts.
    std::string description() const;
    bool operator==(const DeckGitLookupFailure&) const = default;
};

template <class T>
using DeckGitLookupResult = std::expected<T, DeckGitLookupFailure>;

struct DeckGitLookupRunner {
    // Runs "<executable> -C <deck> rev-parse --show-toplevel --absolute-git-dir" without a search
    // path, in a group of its own, with the GIT_ variables of this process removed and git's
    // configuration and prompts turned off; answers its standard output. launch, timeout, output
    // (more than outputLimit bytes) or invalidResult (anything but a clean exit).
    // It is a bare platform::Process run, not the store's isolated git runner: one read-only
    // query with every configuration off needs none of that runner's settings or hooks.
    static DeckGitLookupResult<platform::Bytes> run(const std::string& executable,
                                                    const std::string& deck, double timeout = 1.0,
                                                    std::size_t outputLimit = 65536);
};

class DeckGitControlObservation {
  public:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint16_t kind = 0;  // the file-type bits of the mode
        bool operator==(const Identity&) const = default;
    };
    // Where git is, when it may run without an installation prompt.
    using ExecutableProvider = std::function<std::optional<std::string>()>;
    using AfterLookup = std::function<DeckGitLookupResult<void>()>;

    // Observes deckPath; stateRoot is the private sync-state folder used when the lock cannot live
    // in the git directory. Without a provider git is found by DeckGitExecutable::promptFree();
    // git never runs in local-undo-only mode. The observation has passed validate() once.
    static DeckGitLookupResult<DeckGitControlObservation> observe(
        const std::string& deckPath, const std::string& stateRoot,
        const ExecutableProvider& executable = nullptr, double timeout = 1.0,
        const AfterLookup& afterLookup = nullptr);

    DeckGitControlObservation(DeckGitControlObservation&&) = default;
    DeckGitControlObservation& operator=(DeckGitControlObservation&&) = default;
    DeckGitControlObservation(const DeckGitControlObservation&) = delete;
    DeckGitControlObservation& operator=(const DeckGitControlObservation&) = delete;

    // changed (or unsafeRoot) unless the deck folder, its ".git" entry and git directory are the
    // ones observed and no runtime-sync marker exists.
    DeckGitLookupResult<void> validate() const;

    const std::string& canonicalRoot() const { return canonicalRoot_; }
    const std::string& controlDirectory() const { return controlDirectory_; }

  private:
    DeckGitControlObservation() = default;

    std::string canonicalRoot_;
    std::string controlDirectory_;
    std::string inputPath_;
    platform::fs::UniqueFd rootFD_;
    Identity rootIdentity_;
    std::optional<Identity> gitIdentity_;
    std::optional<platform::Bytes> gitBytes_;
    std::optional<std::string> declaredGitDirectoryLocator_;
    std::optional<std::pair<std::string, Identity>> gitDirectoryIdentity_;
};

}  // namespace dudodozo
