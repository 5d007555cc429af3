// Terms at launch: asked once per terms version, before any deck opens.
#include "app/AppDelegate.h"
#include "install/DudodozoTerms.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Ui.h"
#include "platform/ui/Application.h"
#include "store/history/RecentHistoryStore.h"

namespace dudodozo {

namespace {

std::string termsRecord() {
    auto home = platform::paths::home();
    return DudodozoTerms::storeURL(RecentHistoryStore::profileStateRoot(
        RecentHistoryStore::processEnvironment(), home ? *home : std::string()));
}

}  // namespace

bool AppDelegate::agreeToShipTermsAtLaunch() {
    if (DudodozoTerms::isAccepted(termsRecord())) return true;
    for (;;) {
        platform::ui::Alert alert{platform::ui::AlertStyle::informational, DudodozoTerms::sheetTitle,
                                  DudodozoTerms::sheetText(),
                                  {"Agree and Continue", "Read the Full Terms", "Quit"}};
        platform::ui::Application::shared().activate();
        auto response = runPrivateModalShown(alert);
        if (response == platform::ui::kFirstButtonResponse + 1) {
            platform::ui::openURL(DudodozoTerms::url());
            continue;
        }
        if (response != platform::ui::kFirstButtonResponse) return false;
        break;
    }
    if (!DudodozoTerms::accept(termsRecord(), std::chrono::system_clock::now())) {
        platform::log::write("corvantis could not save the agreed Terms");
    }
    return true;
}

}  // namespace dudodozo
