// The steps of FileStoreFence that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <string>

#include "store/transaction/FileStoreFence.h"

namespace dudodozo::FileStore {

// The body of both acquisitions: preparePrivateGitExclusions asks for the private git
// exclusions.
FenceResult acquirePublicationFence(const std::string& deckPath, double timeoutSeconds,
                                    bool preparePrivateGitExclusions);

}  // namespace dudodozo::FileStore
