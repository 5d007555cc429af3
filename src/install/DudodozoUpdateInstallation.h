// The updater's side of an installed build, as far as the launch needs it: the updater
// configuration a build carries in its info dictionary, the installed identity of the
// application bundle, the admission of the running installation and the window that holds a
// refused launch.
//
// Linux has no code signatures and no updater framework: the identity check and the admission
// here are stand-ins written from what the launch expects of them (the bundle's identifier and
// build are read from its Info.plist; an installation is admitted when its bundle and toolkit
// release match this build and no pair installation is pending). Nothing here keeps state except
// the recovery window object. Every function may be called from any thread; the window is used
// on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Json.h"

namespace dudodozo {

// A refused updater configuration; its description is the reason.
struct DudodozoUpdateFailure {
    std::string reason;
    std::string description() const { return reason; }
    bool operator==(const DudodozoUpdateFailure&) const = default;
};

struct DudodozoUpdaterConfiguration {
    std::string feedURL;
    std::string downloadPage;
    std::string channel;
    std::string publicKey;
    std::string installRoot;  // a folder path
    std::string decksRoot;    // a folder path
    std::string bundleID;
    bool isolatedTest = false;

    bool operator==(const DudodozoUpdaterConfiguration&) const = default;

    // Reads the updater settings of an info dictionary. Nothing when the build does not enable
    // the updater (DudodozoUpdaterEnabled is not a boolean true). On failure the reason:
    // "updater app identity", "test transport in a public build", "incomplete signed updater
    // configuration", "updater transport policy" or "updater installation path".
    static std::expected<std::optional<DudodozoUpdaterConfiguration>, DudodozoUpdateFailure> read(
        const platform::Json& info, const std::string& home);

    // The value when it is an https address of at most 4096 bytes with a host and without user,
    // password or fragment.
    static std::optional<std::string> https(const platform::Json& value);
};

struct DudodozoInstalledUpdateIdentity {
    std::string path;
    std::string bundleID;
    std::uint64_t build = 0;
    std::string version;
    bool operator==(const DudodozoInstalledUpdateIdentity&) const = default;
};

struct DudodozoUpdateInstallation {
    enum class AdmissionError { wait, checkAgain, repair, newer };
    using Error = std::variant<AdmissionError, platform::Error>;

    DudodozoUpdaterConfiguration configuration;

    // Admits the running installation: its bundle must carry the configured identifier and this
    // build's release keys, and no pair installation may be pending (wait).
    static std::expected<DudodozoUpdateInstallation, Error> admit(
        const DudodozoUpdaterConfiguration& config, const platform::Bundle& bundle);

    // The installed identity of the bundle at app: its identifier must be bundleID and its
    // CFBundleVersion a decimal build number. On failure why it cannot be confirmed.
    static std::expected<DudodozoInstalledUpdateIdentity, platform::Error> verifiedIdentity(
        const std::string& app, const std::string& bundleID);
};

std::string toString(DudodozoUpdateInstallation::AdmissionError error);

// The window that holds a refused launch, with check again and the download page. Headless: it
// keeps what it shows and echoes it as a notice.
class DudodozoUpdateRecoveryWindow {
  public:
    DudodozoUpdateRecoveryWindow(std::optional<std::string> downloadPage,
                                 std::function<void()> checkAgain);
    DudodozoUpdateRecoveryWindow(const DudodozoUpdateRecoveryWindow&) = delete;
    DudodozoUpdateRecoveryWindow& operator=(const DudodozoUpdateRecoveryWindow&) = delete;

    void show(const std::string& message);
    // The "installation not confirmed" state, or, when waiting, "another copy or earlier update
    // is still using it".
    void show(bool waiting);
    void orderOut() { visible_ = false; }
    void checkAgain() {
        if (checkAgain_) checkAgain_();
    }

    bool visible() const { return visible_; }
    const std::string& message() const { return message_; }
    const std::optional<std::string>& downloadPage() const { return downloadPage_; }

  private:
    std::optional<std::string> downloadPage_;
    std::function<void()> checkAgain_;
    bool visible_ = false;
    std::string message_;
};

}  // namespace dudodozo
