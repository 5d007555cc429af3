#include "install/DudodozoFirstLaunch.h"

#include "platform/Bundle.h"
#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/FsTree.h"

namespace dudodozo {
namespace fs = platform::fs;

std::string DudodozoAppName::current() {
    if (auto bundle = platform::Bundle::main()) {
        if (auto name = (*bundle)->string("CFBundleDisplayName")) return *name;
        if (auto name = (*bundle)->string("CFBundleName")) return *name;
    }
    return "corvantis";
}

DudodozoFirstRun::NewDeckRefusal& DudodozoFirstRun::newDeckRefusal() {
    static NewDeckRefusal* hook =
        new NewDeckRefusal([](const std::string&) { return std::optional<std::string>(); });
    return *hook;
}

std::expected<DudodozoFirstRun::Outcome, DudodozoFirstRun::Failure> DudodozoFirstRun::prepare(
    const Plan& plan) {
    auto io = [](const std::string& why) {
        return std::unexpected(
            Failure{Failure::Kind::io, "corvantis could not prepare its settings: " + why});
    };
    std::string parent = fs::deletingLastComponent(plan.supportRoot);
    if (auto made = fs::createDirectories(parent, 0700); !made) return io(made.error().message);
    auto lockFile = fs::open(plan.supportRoot + ".lock", O_RDWR | O_CREAT, 0600);
    if (!lockFile) return io(lockFile.error().message);
    auto lock =
        fs::FileLock::acquire(std::move(*lockFile), fs::LockMode::exclusive, fs::LockWait::block);
    if (!lock) return io(lock.error().message);

    if (fs::isDirectory(plan.supportRoot)) return Outcome::alreadySetUp;
    if (auto refusal = newDeckRefusal()(plan.decksRoot)) {
        return std::unexpected(
            Failure{Failure::Kind::decksDrive, *refusal + " Nothing was created."});
    }
    auto token = platform::randomUUID();
    if (!token) return io(token.error().message);
    std::string stage = plan.supportRoot + ".stage-" + *token;
    platform::Result<void> step = fs::createDirectories(stage + "/state", 0700);
    if (step) step = fs::moveItem(stage, plan.supportRoot);
    if (!step) {
        (void)fs::removeTree(stage);
        return io(step.error().message);
    }
    if (auto made = fs::createDirectories(plan.decksRoot); !made) return io(made.error().message);
    return Outcome::setUp;
}

DudodozoFirstLaunch::Environment DudodozoFirstLaunch::live(
    const std::string& bundleID,
    std::function<
        std::expected<DudodozoInstalledUpdateIdentity, platform::Error>(const std::string&)>
        identity) {
    return Environment{bundleID, std::move(identity)};
}

void DudodozoFirstLaunchFlow::offerFinish(const DudodozoFirstLaunch::Environment&, const Present&,
                                          const std::function<void(const std::string&)>&) {}

bool DudodozoFirstLaunchFlow::offerMove(const DudodozoFirstLaunch::Environment&) {
    return false;
}

}  // namespace dudodozo
