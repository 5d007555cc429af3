// A help deck to restore: a toolkit release with a starter deck, the two help-deck documents, the
// runtime and example marks; the demo folder registered as "starter" in a private registry; and a
// derivation that stands in for the coordinator's (presented deck and notes scripts computed from
// the starter files).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "deckservice/refresh/NativeHelpDeckRestore.h"
#include "deckservice/refresh/RefreshFixture.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

// The starter deck's source, with a practice slide closed by the shipped footer.
std::string starterSource(int practicePage = 4);
// The release's example marks.
platform::Json exampleMarks();
KitFiles helpDeckKitFiles();

// The fake derivation: deck.html as given, deck-presented.html naming its digest, one notes
// script per language of the release's table.
NativeHelpDeckRestore::DerivedPlanner fakeDerivation();

class HelpDeckFixture {
  public:
    explicit HelpDeckFixture(KitFiles files = helpDeckKitFiles());

    std::string kitPath() const { return root + "/kit"; }
    std::string deckPath() const { return root + "/decks/demo"; }
    std::string registryPath() const { return root + "/.dudodozo-registry.json"; }
    std::filesystem::path deck() const { return deckPath(); }

    // Lays the deck out as the release ships it (starter, documents, runtime, derived files) and
    // registers it as "starter".
    void shipDeck();
    NativeDeckRegistrySnapshot registry() const;
    NativeHelpDeckRestore::RestoreRequest request() const;
    // The deck's files without the store's operational entries.
    FolderState deckFiles() const;
    // The recovery folders beside the deck.
    std::vector<std::string> recoveryFolders() const;

    TempDir temp{"helpdeck"};
    std::string root;
    std::unique_ptr<ScopedEnv> profile;
    RuntimeKit kit;
    KitFiles files;
};

// The smallest release a restore accepts: the runtime, deck.html with one notes file, and the two
// documents; no example marks.
KitFiles smallHelpDeckKitFiles();

}  // namespace dudodozo::testing
