// The update start-up: the admission of an installed build on a background thread, its
// hand-over to the main thread, and the offer to move earlier copies of the application away.
#include <charconv>
#include <thread>

#include "app/AppDelegate.h"
#include "install/DudodozoEarlierCopies.h"
#include "install/DudodozoFirstLaunch.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/FsTree.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

using Services = UpdateStartupServices;
using AdmissionError = DudodozoUpdateInstallation::AdmissionError;

constexpr std::size_t kAskedKept = 32;

DudodozoFirstLaunch::Environment liveEnvironment(const Services& services,
                                                 const std::string& bundleID) {
    auto verify = services.verifiedIdentity;
    return DudodozoFirstLaunch::live(
        bundleID, [verify, bundleID](const std::string& app) { return verify(app, bundleID); });
}

std::vector<std::string> askedKeys() {
    std::vector<std::string> keys;
    auto stored = platform::UserDefaults::standard().getJson(DudodozoEarlierCopies::askedKey);
    if (stored && stored->is_array()) {
        for (const auto& item : *stored) {
            if (item.is_string()) keys.push_back(item.get<std::string>());
        }
    }
    return keys;
}

}  // namespace

void AppDelegate::startBackgroundAdmission(const DudodozoUpdaterConfiguration& configuration,
                                           const LaunchNotification& notification) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    Services services = updateServices;
    auto bundle = platform::Bundle::main();
    std::string home = platform::paths::home().value_or("");
    // The first-run preparation refuses decks on drives that cannot hold them, as the set-up does.
    DudodozoFirstRun::newDeckRefusal() = ManagedFirstRunSetup::newDeckRefusal();
    std::thread([weak, services, configuration, notification, bundle, home] {
        auto admission = [&]() -> Services::Admission {
            if (!bundle) return std::unexpected(Services::Error(bundle.error()));
            const std::string app = (*bundle)->bundlePath();
            auto identity = services.verifiedIdentity(app, configuration.bundleID);
            if (!identity) return std::unexpected(Services::Error(identity.error()));
            DudodozoFirstRun::Plan plan{configuration.installRoot,
                                        configuration.decksRoot,
                                        app,
                                        configuration.bundleID,
                                        *identity,
                                        home};
            auto prepared = services.prepareFirstRun(plan);
            if (!prepared) return std::unexpected(Services::Error(prepared.error()));
            if (*prepared == DudodozoFirstRun::Outcome::setUp &&
                platform::fs::exists(home + "/Applications/Corvantis")) {
                platform::MainQueue::shared().post([weak] {
                    if (auto self = weak.lock()) self->olderMaplendInstallKept = true;
                });
            }
            auto installation = services.admit(configuration, **bundle);
            if (!installation) {
                return std::visit([](const auto& e) { return std::unexpected(Services::Error(e)); },
                                  installation.error());
            }
            return *installation;
        }();
        platform::MainQueue::shared().post([weak, admission, configuration, notification] {
            if (auto self = weak.lock())
                self->finishUpdateStartup(admission, configuration, notification);
        });
    }).detach();
}

void AppDelegate::finishUpdateStartup(const Services::Admission& result,
                                      const DudodozoUpdaterConfiguration& configuration,
                                      const LaunchNotification& notification) {
    updateStartupInFlight = false;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& main = platform::MainQueue::shared();
    if (result) {
        kitInstallFailed = false;
        updaterInstallation = *result;
        updateStartupComplete = true;
        if (updateRecoveryWindow) {
            updateRecoveryWindow->orderOut();
            updateRecoveryWindow.reset();
        }
        applicationDidFinishLaunching(notification);
        main.postAfter(updateServices.finishOfferDelay, [weak, configuration] {
            auto self = weak.lock();
            if (!self) return;
            self->updateServices.offerFinish(
                liveEnvironment(self->updateServices, configuration.bundleID),
                [weak](const platform::ui::Alert& alert, std::function<void(int)> reply) {
                    auto delegate = weak.lock();
                    return delegate && delegate->beginPrivateAsyncSheet(alert, std::move(reply));
                },
                [weak](const std::string& text) {
                    if (auto delegate = weak.lock()) delegate->showMessageBriefly(text);
                });
        });
        bool kept = olderMaplendInstallKept;
        olderMaplendInstallKept = false;
        main.postAfter(updateServices.earlierCopyDelay, [weak, kept, configuration] {
            if (auto self = weak.lock()) self->offerEarlierCopy(kept, configuration.decksRoot);
        });
        return;
    }

    const auto& error = result.error();
    platform::log::write("corvantis update startup held: " + Services::describe(error));
    const auto* firstRun = std::get_if<DudodozoFirstRun::Failure>(&error);
    const auto* admission = std::get_if<AdmissionError>(&error);
    if (firstRun && firstRun->kind == DudodozoFirstRun::Failure::Kind::moveToApplications &&
        updateServices.offerMove(liveEnvironment(updateServices, configuration.bundleID))) {
        return;
    }
    if (admission && *admission == AdmissionError::wait && updateStartupWaitRetries <= 3) {
        ++updateStartupWaitRetries;
        main.postAfter(updateServices.waitRetryDelay, [weak, notification] {
            if (auto self = weak.lock()) self->beginInstalledUpdateStartup(notification);
        });
        return;
    }
    showUpdateRecoveryWindow(configuration.downloadPage, notification,
                             [&](DudodozoUpdateRecoveryWindow& window) {
                                 if (firstRun) {
                                     window.show(firstRun->message);
                                 } else if (admission && *admission == AdmissionError::newer) {
                                     std::string name = DudodozoAppName::current();
                                     window.show("A newer " + name +
                                                 " was used on this computer. Open that one, or "
                                                 "download the latest " +
                                                 name + ". Your decks are not changed.");
                                 } else {
                                     window.show(admission && *admission == AdmissionError::wait);
                                 }
                             });
}

void AppDelegate::offerEarlierCopy(bool notice, const std::string& decksRoot) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const std::string home = platform::paths::home().value_or("");
    auto fallback = [weak, notice, decksRoot, home] {
        auto self = weak.lock();
        if (!self || !notice) return;
        self->showMessageBriefly(
            "Your earlier app and its slideshows are still on this computer. This copy keeps "
            "slideshows in \u201c" +
            platform::paths::abbreviateWithTilde(decksRoot, home) + "\u201d.");
    };
    auto bundle = platform::Bundle::main();
    std::optional<std::string> id = bundle ? (*bundle)->identifier() : std::nullopt;
    std::optional<std::string> buildText =
        bundle ? (*bundle)->string("CFBundleVersion") : std::nullopt;
    std::uint64_t build = 0;
    if (!id || !buildText ||
        std::from_chars(buildText->data(), buildText->data() + buildText->size(), build).ptr !=
            buildText->data() + buildText->size()) {
        fallback();
        return;
    }
    DudodozoEarlierCopies::Copy running{
        platform::paths::standardize((*bundle)->bundlePath()), *id, build,
        (*bundle)->string("CFBundleShortVersionString").value_or(*buildText)};
    std::vector<std::string> asked = askedKeys();
    Services services = updateServices;
    std::string appFileName = platform::fs::lastComponent((*bundle)->bundlePath());

    std::thread([=] {
        auto copies = DudodozoEarlierCopies::unasked(
            services.scanEarlierCopies(running, appFileName, home), asked);
        std::optional<DudodozoEarlierCopies::Copy> candidate;
        if (!copies.empty()) candidate = copies.front();
        platform::MainQueue::shared().post([=] {
            auto self = weak.lock();
            if (!self) return;
            if (!candidate) {
                fallback();
                return;
            }
            auto words =
                DudodozoEarlierCopies::words(*candidate, running, DudodozoAppName::current(), home);
            platform::ui::Alert alert{platform::ui::AlertStyle::warning, words.title, words.text,
                                      words.buttons};
            bool shown =
                self->beginPrivateAsyncSheet(alert, [weak, candidate, words](int response) {
                    auto keys = askedKeys();
                    keys.push_back(DudodozoEarlierCopies::key(*candidate));
                    if (keys.size() > kAskedKept) keys.erase(keys.begin(), keys.end() - kAskedKept);
                    (void)platform::UserDefaults::standard().setJson(
                        DudodozoEarlierCopies::askedKey, platform::Json(keys));
                    if (response != platform::ui::kFirstButtonResponse) return;
                    auto self = weak.lock();
                    if (!self) return;
                    auto moveToTrash = self->updateServices.moveToTrash;
                    std::thread([weak, candidate, words, moveToTrash] {
                        bool moved = moveToTrash(*candidate);
                        platform::MainQueue::shared().post([weak, moved, words] {
                            if (auto self = weak.lock())
                                self->showMessageBriefly(moved ? words.moved : words.notMoved);
                        });
                    }).detach();
                });
            if (!shown) fallback();
        });
    }).detach();
}

}  // namespace dudodozo
