#include "store/deck/DeckDurableSync.h"

#include <cerrno>

#include "platform/Fs.h"

namespace dudodozo {

bool DeckDurableSync::fullSync(int descriptor) {
    // fsync is Linux's full flush, so there is no weaker fallback to fall back to.
    auto synced = platform::fs::fullSync(descriptor);
    if (!synced) errno = synced.error().code;
    return synced.has_value();
}

}  // namespace dudodozo
