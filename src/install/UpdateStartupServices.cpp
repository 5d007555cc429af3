#include "install/UpdateStartupServices.h"

#include "platform/FsTree.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

// The bundles of the running processes that carry bundleID: each process whose executable lies
// in a bundle's Contents/MacOS.
std::vector<std::optional<std::string>> runningBundles(const std::string& bundleID) {
    std::vector<std::optional<std::string>> out;
    auto entries = platform::fs::listDirectory("/proc");
    if (!entries) return out;
    for (const auto& pid : *entries) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string exe = platform::paths::resolveSymlinks("/proc/" + pid + "/exe");
        std::size_t marker = exe.rfind(".app/Contents/MacOS/");
        if (marker == std::string::npos) continue;
        std::string bundle = exe.substr(0, marker + 4);
        if (auto copy = DudodozoEarlierCopies::read(bundle); copy && copy->bundleID == bundleID) {
            out.emplace_back(bundle);
        }
    }
    return out;
}

}  // namespace

std::string UpdateStartupServices::describe(const Error& error) {
    if (const auto* admission = std::get_if<DudodozoUpdateInstallation::AdmissionError>(&error)) {
        return "admission " + toString(*admission);
    }
    if (const auto* failure = std::get_if<DudodozoFirstRun::Failure>(&error))
        return failure->message;
    return std::get<platform::Error>(error).message;
}

std::vector<DudodozoEarlierCopies::Copy> UpdateStartupServices::defaultScan(
    const DudodozoEarlierCopies::Copy& running, const std::string& appFileName,
    const std::string& home) {
    return DudodozoEarlierCopies::scan(running, appFileName, home,
                                       DudodozoEarlierCopies::teamSigned);
}

bool UpdateStartupServices::defaultMoveToTrash(const DudodozoEarlierCopies::Copy& copy) {
    return DudodozoEarlierCopies::moveToTrash(
        copy, DudodozoEarlierCopies::teamSigned, [&](const std::string& path) {
            return DudodozoEarlierCopies::runs(path, runningBundles(copy.bundleID));
        });
}

}  // namespace dudodozo
