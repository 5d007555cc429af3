#include "install/DudodozoUpdateInstallation.h"

#include <algorithm>
#include <charconv>

#include "install/DeckRuntimeSyncPairGuard.h"
#include "install/DudodozoFirstLaunch.h"
#include "install/DudodozoReleaseIdentity.h"
#include "platform/FsTree.h"
#include "platform/Paths.h"
#include "platform/Ui.h"

namespace dudodozo {
namespace {

using platform::Json;
using ReadResult =
    std::expected<std::optional<DudodozoUpdaterConfiguration>, DudodozoUpdateFailure>;

constexpr const char* kIncomplete = "incomplete signed updater configuration";

// Linux keeps the managed installation under the user's data folder, where macOS uses
// Library/Application Support.
constexpr std::string_view kArtifactPrefix = "~/.local/share/";

std::optional<std::string> text(const Json& info, const char* key) {
    return platform::stringMember(info, key);
}

bool isTrue(const Json& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>();
}

bool isBool(const Json& info, const char* key, bool expected) {
    auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>() == expected;
}

bool isNumber(const Json& info, const char* key, double expected) {
    auto it = info.find(key);
    return it != info.end() && it->is_number() && it->get<double>() == expected;
}

// Strict standard base64: the alphabet, "=" only as final padding, length a multiple of four.
std::optional<std::size_t> base64DecodedLength(const std::string& s) {
    if (s.empty() || s.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (alphabet) {
            if (padding > 0) return std::nullopt;
        } else if (c == '=' && i + 2 >= s.size()) {
            ++padding;
        } else {
            return std::nullopt;
        }
    }
    return s.size() / 4 * 3 - padding;
}

std::string directoryPath(const std::string& home, const std::string& tildePath) {
    std::string path = home + "/" + tildePath.substr(2);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::optional<std::string> DudodozoUpdaterConfiguration::https(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string url = value.get<std::string>();
    if (url.size() > 4096 || url.rfind("https://", 0) != 0) return std::nullopt;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
    }
    std::string rest = url.substr(8);
    std::string authority = rest.substr(0, rest.find_first_of("/?"));
    if (authority.find('@') != std::string::npos) return std::nullopt;
    std::string host = authority.substr(
        0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
    if (host.empty()) return std::nullopt;
    return url;
}

ReadResult DudodozoUpdaterConfiguration::read(const Json& info, const std::string& home) {
    auto incomplete = [] { return std::unexpected(DudodozoUpdateFailure{kIncomplete}); };
    if (!info.is_object() || info.empty() || !isTrue(info, "DudodozoUpdaterEnabled")) {
        return std::optional<DudodozoUpdaterConfiguration>();
    }
    auto bundleID = text(info, "CFBundleIdentifier");
    if (!bundleID || bundleID->empty()) {
        return std::unexpected(DudodozoUpdateFailure{"updater app identity"});
    }
    if (isTrue(info, "DudodozoUpdateIsolatedTest")) {
        return std::unexpected(DudodozoUpdateFailure{"test transport in a public build"});
    }
    if (text(info, "DudodozoRuntimeProfile") != "mac" ||
        text(info, "DudodozoRuntimeMode") != "native" ||
        text(info, "DudodozoLocksInstallRoot") != "YES") {
        return incomplete();
    }
    auto feed = info.contains("SUFeedURL") ? https(info["SUFeedURL"]) : std::nullopt;
    auto page = info.contains("DudodozoUpdateDownloadPage")
                    ? https(info["DudodozoUpdateDownloadPage"])
                    : std::nullopt;
    if (!feed || !page) return incomplete();
    auto channel = text(info, "DudodozoUpdateChannel");
    if (!channel || channel->empty() || channel->size() > 64 ||
        !std::all_of(channel->begin(), channel->end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        })) {
        return incomplete();
    }
    auto key = text(info, "SUPublicEDKey");
    if (!key || base64DecodedLength(*key) != 32u) return incomplete();
    auto artifact = text(info, "DudodozoProfileArtifactRoot");
    if (!artifact || artifact->rfind(kArtifactPrefix, 0) != 0 ||
        artifact->find("..") != std::string::npos) {
        return incomplete();
    }
    const std::string& a = *artifact;
    if (text(info, "DudodozoInstallRoot") != a + "/runtime-kit" ||
        text(info, "DudodozoProfileStateRoot") != a + "/state" ||
        text(info, "DudodozoRegistry") != a + "/state/registry.json") {
        return incomplete();
    }
    auto decks = text(info, "DudodozoDecksRoot");
    if (!decks || decks->rfind("~/", 0) != 0 || decks->find("..") != std::string::npos ||
        decks->rfind(a + "/", 0) == 0 || *decks == a) {
        return incomplete();
    }
    if (text(info, "DudodozoAllowsLegacyStateMigration") != "NO") return incomplete();
    if (!isBool(info, "SURequireSignedFeed", true) ||
        !isBool(info, "SUVerifyUpdateBeforeExtraction", true) ||
        !isNumber(info, "SUSignedFeedFailureExpirationInterval", 0) ||
        !isBool(info, "SUEnableAutomaticChecks", true) ||
        !isNumber(info, "SUScheduledCheckInterval", 86400) ||
        !isBool(info, "SUEnableSystemProfiling", false) ||
        !isBool(info, "SUAllowsAutomaticUpdates", false) ||
        !isBool(info, "SUAutomaticallyUpdate", false) ||
        !isBool(info, "SUEnableInstallerLauncherService", false) ||
        !isBool(info, "SUEnableDownloaderService", false)) {
        return incomplete();
    }
    Json transport = Json::object();
    if (auto it = info.find("NSAppTransportSecurity"); it != info.end() && it->is_object())
        transport = *it;
    if (isTrue(transport, "NSAllowsLocalNetworking") ||
        isTrue(transport, "NSAllowsArbitraryLoads") ||
        isTrue(transport, "NSAllowsArbitraryLoadsInWebContent") ||
        transport.contains("NSExceptionDomains")) {
        return std::unexpected(DudodozoUpdateFailure{"updater transport policy"});
    }
    std::string installRoot = directoryPath(home, a);
    std::string decksRoot = directoryPath(home, *decks);
    if (installRoot != platform::paths::standardize(installRoot) ||
        decksRoot != platform::paths::standardize(decksRoot)) {
        return std::unexpected(DudodozoUpdateFailure{"updater installation path"});
    }
    DudodozoUpdaterConfiguration config;
    config.feedURL = *feed;
    config.downloadPage = *page;
    config.channel = *channel;
    config.publicKey = *key;
    config.installRoot = installRoot;
    config.decksRoot = decksRoot;
    config.bundleID = *bundleID;
    return std::optional<DudodozoUpdaterConfiguration>(config);
}

std::string toString(DudodozoUpdateInstallation::AdmissionError error) {
    switch (error) {
        case DudodozoUpdateInstallation::AdmissionError::wait:
            return "wait";
        case DudodozoUpdateInstallation::AdmissionError::checkAgain:
            return "checkAgain";
        case DudodozoUpdateInstallation::AdmissionError::repair:
            return "repair";
        case DudodozoUpdateInstallation::AdmissionError::newer:
            return "newer";
    }
    return {};
}

std::expected<DudodozoUpdateInstallation, DudodozoUpdateInstallation::Error>
DudodozoUpdateInstallation::admit(const DudodozoUpdaterConfiguration& config,
                                  const platform::Bundle& bundle) {
    std::optional<AdmissionError> refusal;
    if (bundle.identifier() != config.bundleID) {
        refusal = AdmissionError::checkAgain;
    } else if (platform::fs::exists(DeckRuntimeSyncPairGuard::canonicalJournalPath())) {
        refusal = AdmissionError::wait;
    } else if (bundle.string("DudodozoReleaseID") !=
               std::string(DudodozoReleaseIdentity::releaseID)) {
        refusal = AdmissionError::repair;
    }
    std::expected<DudodozoUpdateInstallation, Error> result(DudodozoUpdateInstallation{config});
    if (refusal) result = std::unexpected<Error>(std::in_place, std::in_place_index<0>, *refusal);
    return result;
}

std::expected<DudodozoInstalledUpdateIdentity, platform::Error>
DudodozoUpdateInstallation::verifiedIdentity(const std::string& app, const std::string& bundleID) {
    auto unconfirmed = [&] {
        return std::unexpected(
            platform::Error::other("the identity of " + app + " could not be confirmed"));
    };
    auto bundle = platform::Bundle::atPath(app);
    if (!bundle || bundle->identifier() != bundleID) return unconfirmed();
    auto buildText = bundle->string("CFBundleVersion");
    std::uint64_t build = 0;
    if (!buildText ||
        std::from_chars(buildText->data(), buildText->data() + buildText->size(), build).ptr !=
            buildText->data() + buildText->size()) {
        return unconfirmed();
    }
    return DudodozoInstalledUpdateIdentity{
        bundle->bundlePath(), bundleID, build,
        bundle->string("CFBundleShortVersionString").value_or(*buildText)};
}

DudodozoUpdateRecoveryWindow::DudodozoUpdateRecoveryWindow(std::optional<std::string> downloadPage,
                                                           std::function<void()> checkAgain)
    : downloadPage_(std::move(downloadPage)), checkAgain_(std::move(checkAgain)) {}

void DudodozoUpdateRecoveryWindow::show(const std::string& message) {
    message_ = message;
    visible_ = true;
    platform::ui::showNotice(message_);
}

void DudodozoUpdateRecoveryWindow::show(bool waiting) {
    if (waiting) {
        show(std::string(
            "Another corvantis copy or an earlier update is still using this installation. Close "
            "other corvantis copies normally, then choose Check again. No deck has been opened "
            "here."));
        return;
    }
    show(
        "corvantis could not confirm that this installation is ready. No deck has been opened "
        "here. Choose Check again, or download the latest " +
        DudodozoAppName::current() + " from " +
        downloadPage_.value_or("the corvantis download page") +
        ". Your stories in ~/corvantis/Slideshows are not changed.");
}

}  // namespace dudodozo
