#include "install/DudodozoEarlierCopies.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/Bundle.h"
#include "platform/Fs.h"
#include "platform/FsTree.h"
#include "platform/Json.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace fs = platform::fs;
namespace paths = platform::paths;

namespace {

constexpr std::int64_t kMaxInfoBytes = platform::kMiB;
constexpr const char* kTeamNamespace = "eu.tovrik.";

std::string applicationsFolder() {
    auto folder = paths::applications();
    return folder ? paths::standardize(*folder) : paths::expandTilde("~/Applications");
}

std::string knownPlace(const std::string& home, const std::string& relative) {
    return paths::standardize(home + "/" + relative);
}

// Rank 0..2 for the known places, 3 for any other copy.
std::size_t rankOf(const DudodozoEarlierCopies::Copy& copy, const std::string& running,
                   const std::string& home) {
    auto earlier = DudodozoEarlierCopies::earlierInstalls(running);
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (paths::standardize(copy.path) == knownPlace(home, earlier[i].path)) return i;
    }
    return earlier.size();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const std::string& path) {
    auto status = fs::statFollowing(path);
    if (!status) return std::nullopt;
    return std::make_pair(status->device, status->inode);
}

}  // namespace

std::vector<DudodozoEarlierCopies::Earlier> DudodozoEarlierCopies::earlierInstalls(
    const std::string& bundleID) {
    const char* places[] = {"Applications/Dudodozo Maplend/Dudodozo Maplend.app",
                            "Applications/Dudodozo Maplend Beta 4/Dudodozo Maplend.app",
                            "Applications/Dudodozo Maplend Beta/Dudodozo Maplend.app"};
    if (bundleID == "eu.tovrik.dudodozo.mac.maplend" ||
        bundleID.rfind("eu.tovrik.dudodozo.mac.maplend.", 0) == 0) {
        return {{places[0], {"eu.tovrik.dudodozo.mac.webllm.maplend-beta4"}},
                {places[1], {"eu.tovrik.dudodozo.mac.webllm.maplend-beta4"}},
                {places[2], {"eu.tovrik.dudodozo.mac.webllm.maplend-beta"}}};
    }
    if (bundleID.rfind("eu.tovrik.dudodozo.mac.webllm.updater-test", 0) == 0) {
        return {{places[0], {bundleID + "-earlier"}},
                {places[1], {bundleID + "-earlier"}},
                {places[2], {bundleID + "-earlier"}}};
    }
    return {};
}

std::vector<std::string> DudodozoEarlierCopies::candidatePaths(const std::string& home,
                                                               const std::string& appFileName,
                                                               const std::string& bundleID) {
    std::vector<std::string> out;
    auto add = [&](const std::string& path) {
        std::string standard = paths::standardize(path);
        if (std::find(out.begin(), out.end(), standard) == out.end()) out.push_back(standard);
    };
    for (const auto& earlier : earlierInstalls(bundleID))
        add(knownPlace(home, earlier.path));
    if (appFileName.ends_with(".app") && appFileName.find('/') == std::string::npos &&
        appFileName != ".app") {
        // The system-wide and the per-user applications folders are one folder on Linux.
        add(applicationsFolder() + "/" + appFileName);
        add(paths::standardize(home) + "/Applications/" + appFileName);
    }
    return out;
}

std::optional<DudodozoEarlierCopies::Copy> DudodozoEarlierCopies::read(const std::string& path) {
    std::string p = paths::standardize(path);
    auto bundle = fs::statAt(AT_FDCWD, p);
    auto contents = fs::statAt(AT_FDCWD, p + "/Contents");
    if (!bundle || !bundle->isDirectory() || !contents || !contents->isDirectory())
        return std::nullopt;
    auto fd = fs::open(p + "/Contents/Info.plist", O_RDONLY);
    if (!fd) return std::nullopt;
    auto status = fs::fstat(fd->get());
    if (!status || !status->isRegular() || status->size > kMaxInfoBytes) return std::nullopt;
    auto bytes = fs::readAll(fd->get(), kMaxInfoBytes);
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != status->size) return std::nullopt;
    auto info = platform::Bundle::parsePropertyList(platform::toString(*bytes));
    if (!info || !info->is_object()) return std::nullopt;
    auto id = platform::stringMember(*info, "CFBundleIdentifier");
    auto buildText = platform::stringMember(*info, "CFBundleVersion");
    if (!id || id->empty() || !buildText || buildText->empty()) return std::nullopt;
    std::uint64_t build = 0;
    auto parsed = std::from_chars(buildText->data(), buildText->data() + buildText->size(), build);
    if (parsed.ec != std::errc() || parsed.ptr != buildText->data() + buildText->size())
        return std::nullopt;
    return Copy{p, *id, build,
                platform::stringMember(*info, "CFBundleShortVersionString").value_or(*buildText)};
}

std::vector<DudodozoEarlierCopies::Copy> DudodozoEarlierCopies::scan(const Copy& running,
                                                                     const std::string& appFileName,
                                                                     const std::string& home,
                                                                     const Signed& isSigned) {
    std::vector<Copy> found;
    for (const auto& path : candidatePaths(home, appFileName, running.bundleID)) {
        if (auto copy = read(path)) found.push_back(*copy);
    }
    return stale(running, found, home, isSigned);
}

std::vector<DudodozoEarlierCopies::Copy> DudodozoEarlierCopies::stale(
    const Copy& running, const std::vector<Copy>& found, const std::string& home,
    const Signed& isSigned) {
    std::vector<Copy> kept;
    auto earlier = earlierInstalls(running.bundleID);
    for (const auto& copy : found) {
        std::string path = paths::standardize(copy.path);
        if (path == paths::standardize(running.path)) continue;
        if (std::any_of(kept.begin(), kept.end(),
                        [&](const Copy& k) { return paths::standardize(k.path) == path; })) {
            continue;
        }
        bool known = std::any_of(earlier.begin(), earlier.end(), [&](const Earlier& e) {
            return knownPlace(home, e.path) == path && e.bundleIDs.count(copy.bundleID) != 0;
        });
        bool older = copy.bundleID == running.bundleID && copy.build < running.build;
        if ((known || older) && isSigned(copy)) kept.push_back(copy);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const Copy& a, const Copy& b) {
        return rankOf(a, running.bundleID, home) < rankOf(b, running.bundleID, home);
    });
    return kept;
}

std::string DudodozoEarlierCopies::key(const Copy& copy) {
    return copy.path + "|" + copy.bundleID + "|" + std::to_string(copy.build);
}

std::vector<DudodozoEarlierCopies::Copy> DudodozoEarlierCopies::unasked(
    const std::vector<Copy>& copies, const std::vector<std::string>& asked) {
    std::vector<Copy> out;
    for (const auto& copy : copies) {
        if (std::find(asked.begin(), asked.end(), key(copy)) == asked.end()) out.push_back(copy);
    }
    return out;
}

std::string DudodozoEarlierCopies::place(const Copy& copy, const std::string& home) {
    std::string folder = fs::deletingLastComponent(paths::standardize(copy.path));
    std::string h = paths::standardize(home);
    if (folder == applicationsFolder()) return "the Applications folder";
    if (folder.rfind(h + "/", 0) == 0) return folder.substr(h.size() + 1) + " in your home folder";
    return folder;
}

DudodozoEarlierCopies::Words DudodozoEarlierCopies::words(const Copy& offered, const Copy& running,
                                                          const std::string& appName,
                                                          const std::string& home) {
    const std::string& v = offered.version;
    auto earlier = earlierInstalls(running.bundleID);
    bool knownEdition = std::any_of(earlier.begin(), earlier.end(), [&](const Earlier& e) {
        return knownPlace(home, e.path) == paths::standardize(offered.path);
    });
    Words w;
    w.title = "An earlier " + appName + " is still on this computer";
    if (knownEdition) {
        w.text = "Your earlier " + appName + " " + v + " is in " + place(offered, home) +
                 ". It no longer gets updates, so opening it from the Dock or Launchpad shows that "
                 "earlier version. Move that app to the Trash? The decks in its folder stay where "
                 "they are.";
    } else {
        w.text = "An older copy, " + appName + " " + v + ", is in " + place(offered, home) +
                 ". Opening it from the Dock or Launchpad starts that copy instead of this one. "
                 "Move it to the Trash? Your decks are not changed.";
    }
    w.buttons = {"Move to Trash", "Not Now"};
    w.moved = "Moved " + appName + " " + v +
              " to the Trash; you can put it back from there. If it is in your Dock, drag its icon "
              "out of the Dock too.";
    w.notMoved = appName + " " + v +
                 " could not be moved to the Trash. You can drag it there in the file manager.";
    return w;
}

bool DudodozoEarlierCopies::runs(const std::string& path,
                                 const std::vector<std::optional<std::string>>& bundlePaths) {
    std::string target = paths::standardize(path);
    auto identity = fileIdentity(target);
    for (const auto& candidate : bundlePaths) {
        if (!candidate) continue;
        auto other = fileIdentity(*candidate);
        if (identity && other ? *identity == *other : paths::standardize(*candidate) == target) {
            return true;
        }
    }
    return false;
}

bool DudodozoEarlierCopies::teamSigned(const Copy& copy) {
    return copy.bundleID.rfind(kTeamNamespace, 0) == 0;
}

bool DudodozoEarlierCopies::moveToTrash(const Copy& copy, const Signed& isSigned,
                                        const std::function<bool(const std::string&)>& running) {
    auto again = read(copy.path);
    if (!again || *again != copy || !isSigned(copy) || running(copy.path)) return false;
    auto data = paths::applicationSupport();
    if (!data) return false;
    std::string files = *data + "/Trash/files", info = *data + "/Trash/info";
    if (!fs::createDirectories(files, 0700) || !fs::createDirectories(info, 0700)) return false;
    std::string name = fs::lastComponent(copy.path);
    for (int n = 1; n < 1000; ++n) {
        std::string entry = n == 1 ? name : name + "." + std::to_string(n);
        // The info file is created exclusively first: it reserves the name in the Trash.
        auto infoFile =
            fs::open(info + "/" + entry + ".trashinfo", O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!infoFile) {
            if (infoFile.error().code == EEXIST) continue;
            return false;
        }
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
        std::string text = "[Trash Info]\nPath=" + copy.path + "\nDeletionDate=" + stamp + "\n";
        if (!fs::writeAll(infoFile->get(), platform::asBytes(text)) ||
            !fs::moveItem(copy.path, files + "/" + entry)) {
            (void)fs::unlinkAt(AT_FDCWD, info + "/" + entry + ".trashinfo");
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace dudodozo
