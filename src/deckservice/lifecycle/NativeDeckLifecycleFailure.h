// NativeDeckLifecycleFailure: the one failure of every deck lifecycle operation (new decks, copies,
// registration, recovery), with a stable kebab-case code and a one-line detail; the closed list of
// Save a Copy failure causes it maps to; and the user message for a destination that another item
// occupies.
//
// Plain values: safe to copy and use from any thread.
#pragma once

#include <array>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace dudodozo {

// Why Save a Copy failed, by stable code. The copy's population step can fail with one of these
// itself; publishing carries it across as a stage failure whose detail is the code.
enum class NativeDeckCopyFailureCause {
    unsuitableParent,
    insideSourceFolder,
    invalidDestinationName,
    filesUnavailable,
    slideshowMediaUnavailable,
    slideshowPreviewReferencesUnavailable,
    unsupportedFiles,
    copyLimit,
    sourceChanged,
    saveUnfinished,
    gitCheckUnavailable,
    privateDataInvalid,
    destinationUnavailable,
    populationUnavailable,
    runtimeUnavailable,
    derivedUnavailable,
    historyUnavailable,
    registryUnavailable,
    recoveryRequired,
    copyInterrupted,
    operationInProgress,
    unknown,
};

namespace NativeDeckCopyFailureCauses {
// Every cause in declaration order.
const std::array<NativeDeckCopyFailureCause, 22>& allCases();
// "copy-parent-unavailable", ...
std::string_view rawValue(NativeDeckCopyFailureCause cause);
// The cause whose raw value is exactly `raw`; nothing for any other text.
std::optional<NativeDeckCopyFailureCause> parse(std::string_view raw);
}  // namespace NativeDeckCopyFailureCauses

struct NativeDeckLifecycleFailure {
    enum class Kind {
        invalidName,          // "native-deck-name-invalid"
        unsafeParent,         // "native-deck-parent-unavailable"
        stage,                // "native-deck-stage-failed"
        runtime,              // "native-deck-runtime-failed"
        derived,              // "native-deck-derived-failed"
        history,              // "native-deck-history-failed"
        historyCommand,       // "native-deck-history-failed", with a private diagnostic
        publication,          // "native-deck-publication-failed"
        destinationOccupied,  // "native-deck-destination-occupied-clean", with the path
        registry,             // "native-deck-registry-failed"
        recovery,             // "native-deck-recovery-blocked"
    };

    Kind kind = Kind::recovery;
    // The detail of the one-text kinds, the message of historyCommand, the path of
    // destinationOccupied.
    std::string text;
    // historyCommand only: the git command's own output, never shown to the user.
    std::string diagnostic;

    static NativeDeckLifecycleFailure invalidName(std::string detail) {
        return {Kind::invalidName, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure unsafeParent(std::string detail) {
        return {Kind::unsafeParent, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure stage(std::string detail) {
        return {Kind::stage, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure runtime(std::string detail) {
        return {Kind::runtime, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure derived(std::string detail) {
        return {Kind::derived, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure history(std::string detail) {
        return {Kind::history, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure historyCommand(std::string message, std::string diagnostic) {
        return {Kind::historyCommand, std::move(message), std::move(diagnostic)};
    }
    static NativeDeckLifecycleFailure publication(std::string detail) {
        return {Kind::publication, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure destinationOccupied(std::string path) {
        return {Kind::destinationOccupied, std::move(path), {}};
    }
    static NativeDeckLifecycleFailure registry(std::string detail) {
        return {Kind::registry, std::move(detail), {}};
    }
    static NativeDeckLifecycleFailure recovery(std::string detail) {
        return {Kind::recovery, std::move(detail), {}};
    }
    // A failure of one of the one-text kinds (not historyCommand or destinationOccupied).
    static NativeDeckLifecycleFailure of(Kind kind, std::string detail) {
        return {kind, std::move(detail), {}};
    }

    std::string_view code() const;
    // The text for the one-text kinds and historyCommand; for destinationOccupied always
    // "Another item occupies the chosen folder; the new deck was not added." (never the path).
    std::string detail() const;
    // "[" + code + "] " + detail: the failure's text form.
    std::string description() const;
    // The path of destinationOccupied; empty for the other kinds.
    const std::string& occupiedPath() const;
    // The diagnostic of historyCommand; nothing for the other kinds.
    std::optional<std::string> privateHistoryDiagnostic() const;
    NativeDeckCopyFailureCause nativeCopyCause() const;

    bool operator==(const NativeDeckLifecycleFailure&) const = default;
};

// The description, then a history command's diagnostic or an occupied path in braces: for logs
// and test output, never for the user.
std::ostream& operator<<(std::ostream& out, const NativeDeckLifecycleFailure& failure);

inline constexpr std::string_view kDestinationOccupiedDetail =
    "Another item occupies the chosen folder; the new deck was not added.";

template <class T = void>
using NativeDeckLifecycleResult = std::expected<T, NativeDeckLifecycleFailure>;

inline std::unexpected<NativeDeckLifecycleFailure> lifecycleFailure(
    NativeDeckLifecycleFailure failure) {
    return std::unexpected(std::move(failure));
}

// The message shown when a new deck or a copy could not be published because another item
// occupies its folder.
namespace NativeDeckPublicationRefusalCopy {
enum class Command { newDeck, saveCopy };
// Only destinationOccupied gives a message; every other failure gives nothing (the caller shows
// its own text). A path that cannot be shown safely is named "the selected folder".
std::optional<std::string> message(const NativeDeckLifecycleFailure& failure, Command command);
}  // namespace NativeDeckPublicationRefusalCopy

}  // namespace dudodozo
