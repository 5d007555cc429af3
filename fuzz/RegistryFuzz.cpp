// The deck registry's decoder.
#include "FuzzTarget.h"
#include "platform/Json.h"
#include "store/deck/NativeDeckRegistry.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    // The registry's own written form: pretty-printed, "/" as is.
    const platform::JsonWriteOptions written{.prettyPrinted = true, .escapeSlashes = false};
    platform::Json two = {{"talk", "/home/u/Decks/talk"}, {"caf\u00e9", "/home/u/Decks/caf\u00e9"}};
    return {platform::toBytes(*platform::writeJson(two, written)),
            platform::toBytes(*platform::writeJson(platform::Json::object(), written))};
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)dudodozo::NativeDeckRegistry::decode(dudodozo::fuzz::input(data, size));
    return 0;
}
