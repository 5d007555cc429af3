// The toolkit install at launch: the pairing and bundle-identity checks, the install transaction,
// the managed first-run set-up once per user, and how their failures are presented.
#include "app/AppDelegate.h"
#include "deckservice/DevelopmentCheckout.h"
#include "install/DudodozoReleaseIdentity.h"
#include "install/Inst.h"
#include "install/KitInstaller.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/FsTree.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

using platform::ui::Alert;
using platform::ui::AlertStyle;

constexpr const char* kSetupCompleteKey = "DudodozoManagedKitSetupCompleteV2";

}  // namespace

bool AppDelegate::ensureInstalled() {
    const std::string home = platform::paths::home().value_or("");
    const std::string root = Inst::installRoot();

    if (pairInstallPending()) {
        platform::log::write("corvantis startup stopped [pair-install-unresolved]");
        (void)runPrivateModalShown(
            {AlertStyle::critical,
             "corvantis needs its installer to finish setup",
             "No deck was opened. Quit corvantis and run the same installer bundle you\nused for "
             "this build. Reopen corvantis only after the installer reports success.\nIf you no "
             "longer have that bundle, ask for the matching one.",
             {}});
        return false;
    }
    auto bundle = platform::Bundle::main();
    if (bundle && DevelopmentCheckout::root((*bundle)->bundlePath(), root)) return true;
    if (!bundle || (*bundle)->resourcePath().empty()) {
        showKitInstallFailure(KitInstallFailure(KitInstallOperation::preflight, "kit",
                                                "app resource path is unavailable"));
        return false;
    }
    const std::string payload = (*bundle)->resourcePath() + "/kit";

    // A damaged or mixed bundle must not replace a good toolkit: its keys must name the release
    // this executable was built with.
    const std::string sequence = std::to_string(DudodozoReleaseIdentity::sequence);
    const auto& b = **bundle;
    bool matches =
        b.string("DudodozoReleaseID") == std::string(DudodozoReleaseIdentity::releaseID) &&
        b.string("DudodozoPayloadSHA256") == std::string(DudodozoReleaseIdentity::payloadSHA256) &&
        b.string("DudodozoReleaseSequence") == sequence &&
        b.string("CFBundleVersion").value_or("") == sequence;
    if (!matches) {
        showKitInstallFailure(
            KitInstallFailure(KitInstallOperation::preflight, "corvantis.app/Contents/Info.plist",
                              "bundle metadata does not match the compiled release identity"));
        return false;
    }

    auto installed = KitInstaller::install(payload, root, std::nullopt,
                                           std::string(DudodozoReleaseIdentity::releaseID),
                                           std::string(DudodozoReleaseIdentity::manifestSHA256));
    if (!installed) {
        showKitInstallFailure(installed.error());
        return false;
    }
    kitInstallDisposition = *installed;

    auto& defaults = platform::UserDefaults::standard();
    if (!Inst::locksInstallRoot()) (void)defaults.setString("kitRoot", root);

    if (defaults.getBool(kSetupCompleteKey) != true) {
        if (Inst::wantsStarter()) {
            if (auto starter = installHelpDeck(root, false); !starter) {
                showManagedSetupFailure(starter.error());
                return false;
            }
        }
        if (auto skill = ManagedFirstRunSetup::installClaudeSkillIfPresent(root, home + "/.claude",
                                                                           std::nullopt);
            !skill) {
            showManagedSetupFailure(skill.error());
            return false;
        }
        (void)defaults.setBool(kSetupCompleteKey, true);
    }

    if (*installed == KitInstallDisposition::installed) {
        (void)runPrivateModalShown(
            {AlertStyle::warning,
             "corvantis is set up",
             "corvantis is ready. Its files are in \u201c" + root +
                 "\u201d.\nYour default deck folder is \u201c" + Inst::decksRoot() +
                 "\u201d.\n\nUse Choose Deck or the welcome screen to get started.",
             {}});
    }
    return true;
}

void AppDelegate::showKitInstallFailure(const KitInstallFailure& failure) {
    platform::log::write("corvantis installation stopped: operation=" +
                         toString(failure.operation()));
    Alert alert{AlertStyle::critical, "corvantis could not update its files", "", {}};
    if (failure.retentionReason() != KitInstallFailure::RetentionReason::keepExistingCopies) {
        alert.informativeText =
            "corvantis stopped before opening a deck because its files could not be updated. "
            "Reopen corvantis to retry. If this continues, reinstall this build or ask for help.";
        (void)runPrivateModalShown(alert);
        return;
    }
    if (const auto& diagnostic = failure.retentionDiagnostic()) {
        platform::log::write("corvantis toolkit retention: unexpectedRelativePath=" +
                             diagnostic->unexpectedRelativePath());
    }
    const std::string root = Inst::installRoot();
    const std::string shown =
        platform::paths::abbreviateWithTilde(root, platform::paths::home().value_or(""));
    const std::string name = platform::fs::lastComponent(root);
    alert.messageText =
        "corvantis stopped before opening: its toolkit folder has files it did not expect";
    if (failure.operation() == KitInstallOperation::recover) {
        alert.informativeText =
            "An unfinished toolkit recovery for \u201c" + shown +
            "\u201d needs attention. corvantis has kept the files that need attention.\n\nDo not "
            "move, rename, or delete the toolkit or its recovery folders while this recovery is "
            "unfinished. Keep everything in place and ask for help checking these copies before "
            "reopening corvantis.";
    } else {
        alert.informativeText =
            "The toolkit folder \u201c" + shown +
            "\u201d or a recovery copy beside it holds files corvantis did not expect. corvantis "
            "has kept those files and will not move or delete them for you.\n\nMove extra files "
            "you added to the toolkit into a separate backup location. Also keep any \u201c" +
            name + ".quarantine-\u2026\u201d, \u201c" + name + ".stage-\u2026\u201d, or \u201c" +
            name +
            ".lkg.retired-\u2026\u201d recovery folders in a separate backup location, then reopen "
            "corvantis.\n\nIf you cannot identify those files, keep everything in place and ask "
            "for "
            "help before trying again.";
    }
    alert.informativeText +=
        "\n\nSome items may be hidden. In the file manager, press Ctrl-Shift-Period to show them.";
    alert.buttons = {"Show in the file manager", "Cancel"};
    if (runPrivateModalShown(alert) == platform::ui::kFirstButtonResponse) {
        platform::ui::revealInFileManager(root);
    }
}

ManagedSetupResult AppDelegate::installHelpDeck(const std::string& kit, bool force) {
    bool mac = Inst::runtimeProfile() == DudodozoRuntimeProfile::mac;
    return ManagedFirstRunSetup::installStarter(
        kit, Inst::decksRoot(), Inst::registryURL(), force,
        mac ? ManagedFirstRunSetup::kMacAgentInstructions : "AGENTS.md",
        ManagedFirstRunSetup::shippedMarks(kit));
}

}  // namespace dudodozo
