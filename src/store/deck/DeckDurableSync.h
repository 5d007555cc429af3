// DeckDurableSync: the one barrier that pushes a file's data to stable storage. On Linux the
// full flush is fsync, which also waits for the device's write cache. Stateless; safe from any
// thread.
#pragma once

namespace dudodozo {

struct DeckDurableSync {
    // On success true: the data reached stable storage. On failure false, with errno saying why.
    static bool fullSync(int descriptor);
};

}  // namespace dudodozo
