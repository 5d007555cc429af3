// DeckTransactionManagedManifest: the managed authored paths of a deck and the manifest that
// names one state of them.
//
// The managed authority turns a deck's selected source and companion files into the baseline
// list of managed paths. A managed manifest lists every managed path with its state (a blob
// reference or absent); its identifier is a SHA-256 over the sorted paths and states, so that two
// manifests with the same paths and states always have the same identifier.
//
// Plain values; safe to copy and to use from one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "store/history/DeckHistoryTimeline.h"

namespace dudodozo {

enum class DeckTransactionManagedAuthorityFailure {
    invalidSource,
    invalidNotePath,
    invalidAssetPath,
    invalidFeedbackPath,
    duplicatePath,
    oversizedAuthority,
};

class DeckTransactionManagedAuthority {
  public:
    static constexpr std::size_t maximumPaths = 2048;
    static constexpr std::string_view editableFeedbackPath = ".dudodozo/feedback-editable.json";

    // The selected source, "hidden-slides.js", "review.md", the notes, asset and feedback paths,
    // sorted. On failure the first broken rule, in the order of the failure cases.
    static std::expected<DeckTransactionManagedAuthority, DeckTransactionManagedAuthorityFailure>
    create(const std::string& selectedSourcePath,
           const std::vector<std::string>& presenterNotePaths,
           const std::vector<std::string>& admittedAssetPaths,
           const std::vector<std::string>& presenterFeedbackPaths);

    // Sorted ascending, pairwise distinct, at most maximumPaths.
    const std::vector<std::string>& paths() const { return paths_; }

    // 1 to 1024 bytes, no leading "/", no backslash or NUL, no empty, "." or ".." piece.
    static bool validRelativePath(std::string_view path);

    bool operator==(const DeckTransactionManagedAuthority&) const = default;

  private:
    std::vector<std::string> paths_;
};

struct DeckTransactionManagedPath {
    std::string relativePath;
    DeckHistoryPathState state = DeckHistoryPathState::absent();

    platform::Json toJSON() const;
    static JsonDecoded<DeckTransactionManagedPath> fromJSON(const platform::Json& value);
    bool operator==(const DeckTransactionManagedPath&) const = default;
};

struct DeckTransactionManagedManifest {
    std::string manifestID;
    std::vector<DeckTransactionManagedPath> paths;

    platform::Json toJSON() const;
    // Checks types only; a decoded manifest is trusted after the store validates it.
    static JsonDecoded<DeckTransactionManagedManifest> fromJSON(const platform::Json& value);
    bool operator==(const DeckTransactionManagedManifest&) const = default;
};

}  // namespace dudodozo
