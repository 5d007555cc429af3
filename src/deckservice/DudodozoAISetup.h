// DudodozoAISetup: helpers of the AI set-up shared with the installer.
#pragma once

#include <string>

#include "platform/Bytes.h"

namespace dudodozo {

struct DudodozoAISetup {
    // The SHA-256 of the bytes as 64 lowercase hexadecimal characters.
    static std::string sha256(platform::ByteView data);
};

}  // namespace dudodozo
