#include "deckservice/DudodozoAISetup.h"

#include "platform/Crypto.h"

namespace dudodozo {

std::string DudodozoAISetup::sha256(platform::ByteView data) {
    return platform::sha256Hex(data);
}

}  // namespace dudodozo
