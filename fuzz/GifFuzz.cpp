// The GIF checks (block scan, limits) and the first-frame still.
#include "FuzzTarget.h"
#include "store/source/DeckGIF.h"
#include "store/source/GifFixture.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    using testing::GifFrame;
    std::vector<std::uint8_t> pattern;
    for (int i = 0; i < 16; ++i)
        pattern.push_back(static_cast<std::uint8_t>(i % 4));
    return {
        testing::gif(4, 4, {GifFrame(0, 0, 4, 4, pattern)}),
        testing::gif(4, 4,
                     {GifFrame(0, 0, 4, 4, pattern, 8, 2),
                      GifFrame(1, 1, 2, 2, {1, 2, 3, 0}, 2, std::nullopt, true)},
                     1),
    };
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    auto bytes = fuzz::input(data, size);
    constexpr std::int64_t kLimit = 1 << 20;
    (void)DeckGIF::shape(bytes);
    if (!DeckGIF::problem(bytes, kLimit)) (void)DeckGIF::still(bytes, kLimit);
    return 0;
}
