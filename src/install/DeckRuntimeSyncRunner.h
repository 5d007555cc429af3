// DeckRuntimeSyncRunner: brings one deck's copy of the page runtime up to date by running the
// selected toolkit's kit-sync.py for exactly that deck, as one guarded child-process run: decks
// on drives that cannot save are refused, the toolkit must still be the selected release, no
// app/kit pair installation may be half done, and a shared pair lock is held for the whole run.
//
// sync is called from the main thread. The guard, the run and the classification happen on a
// background thread; the outcome comes back on the main queue (except the immediate volume
// refusal, delivered on the calling thread before sync returns).
#pragma once

#include <functional>
#include <string>

#include "install/DeckRuntimeSyncClassifier.h"

namespace dudodozo {

struct DeckRuntimeSyncRunner {
    // Whether the application may write a deck: yes until the launch installs its volume check.
    using MayWrite = std::function<bool(const std::string& deckPath)>;
    static MayWrite& mayWrite();

    // The pair journal the guard checks; the canonical one unless a test points it elsewhere.
    static std::string& pairJournalPath();

    // Runs the sync; done receives exactly one outcome.
    static void sync(const std::string& kitRoot, const std::string& deckPath,
                     const std::string& registryPath, const std::string& expectedManifestSHA256,
                     std::function<void(DeckRuntimeSyncOutcome)> done);
};

}  // namespace dudodozo
