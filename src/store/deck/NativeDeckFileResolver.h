// NativeDeckFileResolver: turns an immutable DeckContext into a NativeDeckFileBinding, the
// authority against which every later load of the deck page and every page-originated command is
// tested. The binding holds the context's transport identity, its canonical root and the captured
// selected source file with its claim. A page's claimed address must name the bound file exactly,
// and a fresh resolution must keep the same source authority (same root, same file name; contents
// may have changed).
//
// Resolution writes nothing. A binding never goes stale by itself: callers that act later resolve
// again and compare with hasSameSourceAuthority. Pure apart from the capture; safe from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/DeckContext.h"
#include "model/NativeDeckTransportContext.h"
#include "platform/Bytes.h"
#include "store/deck/DeckSourceSnapshot.h"

namespace dudodozo {

struct NativeDeckFileFailure {
    enum class Kind {
        invalidContextRoot,      // "native-deck-root-invalid", the message
        unsafeDeckFile,          // "native-deck-file-unsafe", the message
        unsafeSelectedDeckFile,  // "native-deck-file-unsafe", the detail
        contextRootChanged,      // "native-deck-root-changed"
        missingDeckFile,         // "native-deck-file-missing"
        deckFileChanged,         // "native-deck-file-changed"
        claimMismatch,           // "native-deck-file-claim-mismatch"
    };
    Kind kind = Kind::invalidContextRoot;
    std::string message;                          // message or detail
    std::optional<DeckSourceRefusalEntry> entry;  // unsafeSelectedDeckFile only

    static NativeDeckFileFailure of(Kind kind, std::string message = {}) {
        return {kind, std::move(message), std::nullopt};
    }
    // The same refusal in this vocabulary.
    static NativeDeckFileFailure from(const DeckSourceSnapshotFailure& failure);

    std::string code() const;
    std::string description() const;
    // The refused entry of unsafeSelectedDeckFile; absent for every other case.
    std::optional<DeckSourceRefusalEntry> selectedSourceRefusalEntry() const { return entry; }
    bool operator==(const NativeDeckFileFailure&) const = default;
};

struct NativeDeckFileBinding {
    NativeDeckTransportContext context;
    std::string canonicalRoot;
    std::string name;
    std::string fileURL;
    platform::Bytes data;
    DeckSourceClaim sourceClaim;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const NativeDeckFileBinding&) const = default;

    // The context's transport identity and canonical root are the binding's, and the address is
    // a plain file address (no query, no fragment) whose path is the bound file's.
    bool accepts(const DeckContext& context, std::string_view claimedFileURL) const;
    // Same transport context, root (path and identity), file name and path: bytes, file identity,
    // digest and permissions may differ, so a binding taken after an edit keeps the authority.
    bool hasSameSourceAuthority(const NativeDeckFileBinding& other) const;
};

struct NativeDeckFileResolver {
    // On success the binding of the context's selected source. On failure a
    // NativeDeckFileFailure: a malformed context or a root that is not the context's canonical
    // path is refused before the deck is read.
    static std::expected<NativeDeckFileBinding, NativeDeckFileFailure> resolve(
        const DeckContext& context);
    // Resolves afresh and requires the fresh binding to accept the address; claimMismatch when it
    // does not.
    static std::expected<NativeDeckFileBinding, NativeDeckFileFailure> authorize(
        const DeckContext& context, std::string_view claimedFileURL);
};

}  // namespace dudodozo
