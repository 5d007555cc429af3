// The property list reader behind the bundle's info dictionary (libxml2, entities off).
#include <string_view>

#include "FuzzTarget.h"
#include "platform/Bundle.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    // The shape the build writes into Info.plist, and every value type a list can hold.
    return {
        platform::toBytes(
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.corvantis</string>
<key>CFBundleShortVersionString</key><string>0.1</string>
<key>Sequence</key><integer>42</integer>
</dict></plist>
)"),
        platform::toBytes(
            R"(<plist version="1.0"><array><true/><false/><real>1.5</real><integer>-7</integer>)"
            R"(<string>a &amp; b &#x2603;</string><data>AAEC</data><date>2024-01-02T03:04:05Z</date>)"
            R"(<dict><key>k</key><array/></dict></array></plist>)"),
    };
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)dudodozo::platform::Bundle::parsePropertyList(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
