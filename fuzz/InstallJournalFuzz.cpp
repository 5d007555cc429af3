// The installer's journal decoder.
#include "FuzzTarget.h"
#include "install/KitInstaller.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    const std::string dest = "/home/u/dudodozo";
    const std::string token = "0C8E1A5E-3F6B-4D2A-9E57-6B1F2C3D4E5F";
    KitInstaller::ReleaseSnapshot snapshot;
    snapshot.release.schema = 1;
    snapshot.release.channel = "stable";
    snapshot.release.releaseSequence = 3;
    snapshot.release.releaseID = std::string(64, 'a');
    snapshot.manifestSHA256 = std::string(64, 'b');
    KitInstaller::Journal journal;
    journal.phase = "staged";
    journal.destination = dest;
    journal.stage = KitInstaller::stagePath(dest, token);
    journal.lkg = KitInstaller::lkgPath(dest);
    journal.tombstone = KitInstaller::retiredLKGPath(dest, token);
    journal.quarantine = KitInstaller::quarantinePath(dest, token);
    journal.candidate = snapshot;
    std::vector<platform::Bytes> seeds{platform::toBytes(*platform::writeJson(journal.toJSON()))};
    journal.kind = KitInstaller::TransactionKind::rollback;
    journal.prior = snapshot;
    journal.retiredLKG = snapshot;
    journal.retiredLKGWasPresent = true;
    journal.priorDisposition = KitInstaller::PriorDisposition::quarantine;
    seeds.push_back(platform::toBytes(*platform::writeJson(journal.toJSON())));
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)dudodozo::KitInstaller::Journal::decode(dudodozo::fuzz::input(data, size));
    return 0;
}
