// The JSON reader in both modes, and the writer over whatever it accepted.
#include "FuzzTarget.h"
#include "platform/Json.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    platform::Json nested = {{"a", {1, 2.5, -3, true, nullptr}},
                             {"path", "/x/y"},
                             {"text", "caf\u00e9 \u2603 \"q\"\n"},
                             {"deep", {{"k", {{"k", platform::Json::array()}}}}}};
    std::vector<platform::Bytes> seeds;
    for (const platform::Json& value : {nested, platform::Json("plain"), platform::Json(0)}) {
        seeds.push_back(platform::toBytes(*platform::writeJson(value)));
        seeds.push_back(platform::toBytes(*platform::writeJson(value, {.prettyPrinted = true})));
    }
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    for (bool strict : {false, true}) {
        auto value = platform::parseJson(fuzz::input(data, size), {.strict = strict});
        if (value) (void)platform::writeJson(*value);
    }
    return 0;
}
