// Why a Save a Copy failed, as the deck lifecycle reports it; the coordinator's copy plan reports
// its causes by raw value. Plain values; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace dudodozo {

enum class NativeDeckCopyFailureCause {
    unsuitableParent,
    insideSourceFolder,
    invalidDestinationName,
    filesUnavailable,                       // "copy-files-unavailable"
    slideshowMediaUnavailable,              // "copy-slideshow-media-unavailable"
    slideshowPreviewReferencesUnavailable,  // "copy-slideshow-preview-references-unavailable"
    unsupportedFiles,                       // "copy-unsupported-files"
    copyLimit,                              // "copy-limit"
    sourceChanged,                          // "copy-source-changed"
    saveUnfinished,
    gitCheckUnavailable,  // "copy-git-check-unavailable"
    privateDataInvalid,   // "copy-private-data-invalid"
    destinationUnavailable,
    populationUnavailable,
    runtimeUnavailable,  // "copy-runtime-unavailable"
    derivedUnavailable,
    historyUnavailable,
    registryUnavailable,
    recoveryRequired,
    copyInterrupted,
    operationInProgress,
    unknown,
};

// The cause of a raw value; none for any other text.
std::optional<NativeDeckCopyFailureCause> parseNativeDeckCopyFailureCause(std::string_view raw);

}  // namespace dudodozo
