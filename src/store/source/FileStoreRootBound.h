// FileStoreRootBound: the store's root-bound exact read of one file below a deck folder. Every
// directory on the way is opened without following links and bound to its parent's entry, the
// file's status before and after the read must describe the same unchanged file, and the deck
// folder must still be the one the caller identified. A private record's modes are verified
// (0700 folders, a 0600 file with one link, owned by the running user), never repaired here. With
// a render claim sink, the exact identity of what was read (directory claims and leaf metadata) is
// handed to the sink, so that a render graph can prove later that its inputs are unchanged.
//
// Thread safety: captures serialise on the store lock, which they take by waiting (it is
// recursive, so a caller that holds it proceeds).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/publication/FileStorePrimitives.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// The proof of one captured file: the path asked for, the claims of every directory from the
// deck folder ("") down to the file's parent, the leaf's metadata and the SHA-256 of its bytes.
struct AuthoredRenderFileClaim {
    std::string relativePath;
    std::vector<AuthoredRenderDirectoryClaim> directories;
    AuthoredRenderFileMetadata leaf;
    std::string sha256;
    bool operator==(const AuthoredRenderFileClaim&) const = default;
};
using RenderClaimSink = std::function<void(const AuthoredRenderFileClaim&)>;

// present(bytes, exact(device, inode, sha256)); absent when the file or a folder on its way
// does not exist under a deck folder that is still the expected one (and, when asked, under
// private parents that are still private); unsafe in every other case: a link, a file that is
// not regular, a size over maximumBytes, a change during the read, the wrong modes of a
// private record, a deck folder replaced or moved. The sink, when given, is called once with
// the claim of a present file. REQUIRES: relativePath is a safe relative path.
RegularFileSnapshot captureRootBoundFileSnapshot(const std::string& deckPath,
                                                 const std::string& relativePath,
                                                 std::uint64_t rootDevice, std::uint64_t rootInode,
                                                 bool privateRecord, std::int64_t maximumBytes,
                                                 bool validatePrivateParentsOnAbsence,
                                                 const RenderClaimSink& renderClaimSink = nullptr);

// An authored deck file (a safe path none of whose pieces begins with "."), read without
// private modes, at most 16 MiB.
RegularFileSnapshot captureAuthoredFileSnapshot(const std::string& deckPath,
                                                const std::string& relativePath,
                                                std::uint64_t rootDevice, std::uint64_t rootInode);

}  // namespace dudodozo::FileStore
