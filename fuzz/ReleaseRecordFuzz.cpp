// The toolkit's release record and template manifest decoders.
#include "FuzzTarget.h"
#include "install/KitInstaller.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    KitReleaseIdentity identity;
    identity.schema = 1;
    identity.channel = "stable";
    identity.releaseSequence = 7;
    identity.runtimeManifest.schema = 1;
    identity.components.shellSourceABI = "1";
    identity.runtimeManifest.files = {
        {"README.md", {std::string(64, 'c'), 420}},
        {"kit-sync.py", {std::string(64, 'd'), 493}},
    };
    identity.payloadSHA256 = KitInstaller::payloadDigest(identity.runtimeManifest.files);
    identity.components.templateContentSHA256 =
        KitInstaller::templateContentDigest({{"deck.css", std::string(64, 'e')}});
    identity.releaseID = KitInstaller::releaseDigest(identity);
    std::vector<platform::Bytes> seeds{platform::toBytes(*platform::writeJson(identity.toJSON()))};
    identity.runtimeProfile = "mac";
    seeds.push_back(
        platform::toBytes(*platform::writeJson(identity.toJSON(), {.prettyPrinted = true})));
    seeds.push_back(platform::toBytes(
        *platform::writeJson({{"files", {{"deck.css", std::string(64, 'e')}}}, {"version", "1"}})));
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    auto bytes = fuzz::input(data, size);
    if (auto identity = KitReleaseIdentity::decode(bytes))
        (void)KitInstaller::releaseDigest(*identity);
    (void)KitInstaller::TemplateManifest::decode(bytes);
    return 0;
}
