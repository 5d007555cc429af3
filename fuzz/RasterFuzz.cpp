// The PNG and JPEG checks: the header probe, and decoding of what the probe accepts at a small
// size (callers check the decoded size first).
#include "FuzzTarget.h"
#include "platform/Graphics.h"
#include "support/RasterFixtures.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    platform::graphics::RgbaImage image{3, 2, platform::Bytes(3 * 2 * 4, 0x7f)};
    image.pixels[0] = 0xff;
    return {*platform::graphics::encodePng(image), testing::sixteenBitPng(), testing::rgbJpeg(),
            testing::cmykJpeg(), testing::grayJpeg()};
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo::platform::graphics;
    auto bytes = dudodozo::fuzz::input(data, size);
    auto properties = probeRaster(bytes);
    if (properties && properties->pixelWidth <= 256 && properties->pixelHeight <= 256) {
        (void)decodeRaster(bytes);
    }
    return 0;
}
