// Inst: the installation settings this build was made with, read from the main bundle's info
// dictionary. Every other part of the program takes the install root, the deck registry, the
// default deck folder, the deck server's port, the runtime profile and the other installation
// settings from here, never from the info dictionary itself.
//
// Each setting is read once per process, on first use, with a fixed default when its key is
// absent, empty or not a string; a changed info dictionary counts only in a new process. Inst
// reads only the bundle: environment variables and user defaults that override a setting are the
// business of the consumer that honours them.
//
// Thread safety: every reader may be called from any thread; the first reader does the work.
// migrateLegacyIdentity and configureSavePanelDefaults are called on the main thread at launch.
#pragma once

#include <string>
#include <string_view>

#include "model/DudodozoAttachmentStore.h"
#include "model/DudodozoRuntimeProfile.h"

namespace dudodozo {

struct Inst {
    // The value of key in the main bundle's info dictionary when it is a string of at least one
    // character, exactly as stored; otherwise fallback.
    static std::string str(std::string_view key, std::string_view fallback);

    static std::string port();          // DudodozoPort, "8123"; not parsed here
    static std::string registryPath();  // DudodozoRegistry, "~/.dudodozo-registry.json"
    static std::string installRoot();   // DudodozoInstallRoot, "~/dudodozo"
    static bool locksInstallRoot();     // DudodozoLocksInstallRoot, "NO"
    static bool showsShipTerms();       // DudodozoShipTerms, "NO"
    static DudodozoRuntimeProfile runtimeProfile();  // DudodozoRuntimeProfile, "combined"
    static DudodozoRuntimeMode runtimeMode();        // DudodozoRuntimeMode, "server"
    static std::string profileArtifactRoot();        // DudodozoProfileArtifactRoot, empty: none
    static bool allowsLegacyStateMigration();        // DudodozoAllowsLegacyStateMigration, "YES"
    static std::string decksRoot();                  // DudodozoDecksRoot, "~/Decks"
    static bool wantsStarter();                      // DudodozoStarterDeck, "YES"

    // The registry file's location (its path: this program has no URL type for files).
    static std::string registryURL();
    // A new attachment store rooted beside the registry, at the registry path plus ".inputs".
    static DudodozoAttachmentStore attachmentStore();

    // Carries an earlier installation's registry file and user defaults forward, when the build
    // allows it. Never fails: a failed copy is dropped.
    static void migrateLegacyIdentity();
    // Registers (not persists) that save panels open expanded at 1007 x 576.
    static void configureSavePanelDefaults();

    // Forgets the values read, so that the next reader reads the main bundle again. For tests
    // that replace the main bundle. REQUIRES: no other thread reads Inst meanwhile.
    static void resetForTesting();
};

}  // namespace dudodozo
