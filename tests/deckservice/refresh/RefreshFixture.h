// A deck that carries one toolkit release's runtime while the kit beside it moved on to the next:
// the usual starting point of a runtime refresh, with a snapshot of every file of the deck so that
// tests can say "exactly the old deck" or "exactly the new deck".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

// Every regular file below a folder: relative path -> (content, permission bits); links and other
// entries as "<link>" / "<other>" with mode 0. Folders are not listed.
using FolderState = std::map<std::string, std::pair<std::string, int>>;
FolderState folderState(const std::filesystem::path& folder);

// Release 1: defaultRuntimeFiles(). Release 2: a new page runtime, the same style sheet and
// language table, tools/run.sh retired and extra/new.js added.
KitFiles secondReleaseFiles();

class RefreshFixture {
  public:
    explicit RefreshFixture(const std::string& prefix = "refresh");

    std::string kitPath() const { return (temp / "kit").string(); }
    std::string deckPath() const { return (temp / "deck").string(); }
    std::string statePath() const { return (temp / "state").string(); }
    std::filesystem::path deck() const { return temp / "deck"; }

    // Writes release 1, installs it in the deck, then moves the kit to release 2. Answers the
    // deck's state with release 1.
    FolderState staleDeck();
    // The deck's state after a refresh to release 2 from staleDeck(): what a correct refresh
    // leaves, computed by refreshing a copy.
    FolderState refreshedState();

    NativeRuntimeRefreshOutcome refresh(
        std::function<void(const platform::Bytes&)> preview = {}) const;
    NativeRuntimeRefreshOutcome adopt(const std::string& stage) const;

    // The control folder of the deck.
    std::string control() const;

    TempDir temp;
    RuntimeKit kit;
};

}  // namespace dudodozo::testing
