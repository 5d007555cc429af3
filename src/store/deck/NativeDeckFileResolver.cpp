#include "store/deck/NativeDeckFileResolver.h"

#include "platform/Crypto.h"
#include "store/deck/FileURL.h"

namespace dudodozo {
namespace {

using Failure = NativeDeckFileFailure;
using Kind = NativeDeckFileFailure::Kind;

}  // namespace

NativeDeckFileFailure NativeDeckFileFailure::from(const DeckSourceSnapshotFailure& failure) {
    using Source = DeckSourceSnapshotFailure::Kind;
    switch (failure.kind) {
        case Source::invalidRoot:
            return of(Kind::invalidContextRoot, failure.message);
        case Source::unsafeSource:
            return of(Kind::unsafeDeckFile, failure.message);
        case Source::unsafeSelectedSource:
            return {Kind::unsafeSelectedDeckFile, failure.message, failure.entry};
        case Source::rootChanged:
            return of(Kind::contextRootChanged);
        case Source::missingSource:
            return of(Kind::missingDeckFile);
        case Source::sourceChanged:
            return of(Kind::deckFileChanged);
    }
    return of(Kind::deckFileChanged);
}

std::string NativeDeckFileFailure::code() const {
    switch (kind) {
        case Kind::invalidContextRoot:
            return "native-deck-root-invalid";
        case Kind::unsafeDeckFile:
        case Kind::unsafeSelectedDeckFile:
            return "native-deck-file-unsafe";
        case Kind::contextRootChanged:
            return "native-deck-root-changed";
        case Kind::missingDeckFile:
            return "native-deck-file-missing";
        case Kind::deckFileChanged:
            return "native-deck-file-changed";
        case Kind::claimMismatch:
            return "native-deck-file-claim-mismatch";
    }
    return "native-deck-file-unsafe";
}

std::string NativeDeckFileFailure::description() const {
    switch (kind) {
        case Kind::contextRootChanged:
            return "the immutable DeckContext root changed while its deck file was resolved";
        case Kind::missingDeckFile:
            return "the selected deck has no deck*.html source";
        case Kind::deckFileChanged:
            return "the selected deck file changed while it was resolved";
        case Kind::claimMismatch:
            return "the page URL does not name the exact DeckContext-bound main deck file";
        default:
            return message;
    }
}

bool NativeDeckFileBinding::accepts(const DeckContext& deckContext,
                                    std::string_view claimedFileURL) const {
    if (!(NativeDeckTransportContext(deckContext) == context)) return false;
    if (deckContext.canonicalRoot != canonicalRoot) return false;
    auto claimed = fileurl::path(claimedFileURL);
    auto bound = fileurl::path(fileURL);
    return claimed && bound && *claimed == *bound;
}

bool NativeDeckFileBinding::hasSameSourceAuthority(const NativeDeckFileBinding& other) const {
    return context == other.context && canonicalRoot == other.canonicalRoot &&
           sourceClaim.rootDevice == other.sourceClaim.rootDevice &&
           sourceClaim.rootInode == other.sourceClaim.rootInode && name == other.name &&
           sourceClaim.relativePath == other.sourceClaim.relativePath &&
           fileurl::path(fileURL) == fileurl::path(other.fileURL);
}

std::expected<NativeDeckFileBinding, NativeDeckFileFailure> NativeDeckFileResolver::resolve(
    const DeckContext& context) {
    NativeDeckTransportContext transport(context);
    if (!transport.isWellFormed()) {
        return std::unexpected(Failure::of(Kind::invalidContextRoot,
                                           "the immutable DeckContext identity is malformed"));
    }
    auto resolved = DeckSourceSnapshot::canonicalRootFor(context.canonicalRoot);
    if (!resolved) return std::unexpected(Failure::from(resolved.error()));
    if (*resolved != context.canonicalRoot) {
        return std::unexpected(
            Failure::of(Kind::invalidContextRoot,
                        "the DeckContext root must already be one canonical real path"));
    }
    if (platform::sha256Hex(std::string_view(*resolved)) != context.canonicalPathSHA256) {
        return std::unexpected(
            Failure::of(Kind::invalidContextRoot,
                        "the DeckContext root does not match its canonical path digest"));
    }
    auto snapshot = DeckSourceSnapshot::capture(*resolved);
    if (!snapshot) return std::unexpected(Failure::from(snapshot.error()));
    NativeDeckFileBinding binding;
    binding.context = std::move(transport);
    binding.canonicalRoot = snapshot->canonicalRoot;
    binding.name = snapshot->name;
    binding.fileURL = snapshot->fileURL;
    binding.sourceClaim = snapshot->claim();
    binding.device = snapshot->device;
    binding.inode = snapshot->inode;
    binding.data = std::move(snapshot->data);
    return binding;
}

std::expected<NativeDeckFileBinding, NativeDeckFileFailure> NativeDeckFileResolver::authorize(
    const DeckContext& context, std::string_view claimedFileURL) {
    auto binding = resolve(context);
    if (!binding) return binding;
    if (!binding->accepts(context, claimedFileURL)) {
        return std::unexpected(Failure::of(Kind::claimMismatch));
    }
    return binding;
}

}  // namespace dudodozo
