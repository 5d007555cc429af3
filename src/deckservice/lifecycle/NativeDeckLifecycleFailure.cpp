#include "deckservice/lifecycle/NativeDeckLifecycleFailure.h"

#include <ostream>
#include <utility>

#include "platform/Text.h"

namespace dudodozo {
namespace {

using Cause = NativeDeckCopyFailureCause;
using Kind = NativeDeckLifecycleFailure::Kind;

constexpr std::array<std::pair<Cause, std::string_view>, 22> kCauseTable{{
    {Cause::unsuitableParent, "copy-parent-unavailable"},
    {Cause::insideSourceFolder, "copy-inside-source-folder"},
    {Cause::invalidDestinationName, "copy-destination-name-invalid"},
    {Cause::filesUnavailable, "copy-files-unavailable"},
    {Cause::slideshowMediaUnavailable, "copy-slideshow-media-unavailable"},
    {Cause::slideshowPreviewReferencesUnavailable, "copy-slideshow-preview-references-unavailable"},
    {Cause::unsupportedFiles, "copy-unsupported-files"},
    {Cause::copyLimit, "copy-limit"},
    {Cause::sourceChanged, "copy-source-changed"},
    {Cause::saveUnfinished, "copy-save-unfinished"},
    {Cause::gitCheckUnavailable, "copy-git-check-unavailable"},
    {Cause::privateDataInvalid, "copy-private-data-invalid"},
    {Cause::destinationUnavailable, "copy-destination-unavailable"},
    {Cause::populationUnavailable, "copy-population-unavailable"},
    {Cause::runtimeUnavailable, "copy-runtime-unavailable"},
    {Cause::derivedUnavailable, "copy-derived-unavailable"},
    {Cause::historyUnavailable, "copy-history-unavailable"},
    {Cause::registryUnavailable, "copy-registry-unavailable"},
    {Cause::recoveryRequired, "copy-recovery-required"},
    {Cause::copyInterrupted, "copy-interrupted"},
    {Cause::operationInProgress, "copy-operation-active"},
    {Cause::unknown, "copy-unknown"},
}};

struct KindRow {
    Kind kind;
    std::string_view code;
    Cause copyCause;  // the stage kind maps through its detail instead
};

constexpr std::array<KindRow, 11> kKindTable{{
    {Kind::invalidName, "native-deck-name-invalid", Cause::invalidDestinationName},
    {Kind::unsafeParent, "native-deck-parent-unavailable", Cause::unsuitableParent},
    {Kind::stage, "native-deck-stage-failed", Cause::populationUnavailable},
    {Kind::runtime, "native-deck-runtime-failed", Cause::runtimeUnavailable},
    {Kind::derived, "native-deck-derived-failed", Cause::derivedUnavailable},
    {Kind::history, "native-deck-history-failed", Cause::historyUnavailable},
    {Kind::historyCommand, "native-deck-history-failed", Cause::historyUnavailable},
    {Kind::publication, "native-deck-publication-failed", Cause::destinationUnavailable},
    {Kind::destinationOccupied, "native-deck-destination-occupied-clean",
     Cause::destinationUnavailable},
    {Kind::registry, "native-deck-registry-failed", Cause::registryUnavailable},
    {Kind::recovery, "native-deck-recovery-blocked", Cause::recoveryRequired},
}};

const KindRow& row(Kind kind) {
    for (const KindRow& entry : kKindTable) {
        if (entry.kind == kind) return entry;
    }
    return kKindTable.back();
}

bool isNewline(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
           scalar == 0x2029;
}

bool isBidiFormatting(char32_t scalar) {
    return (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069);
}

}  // namespace

const std::array<NativeDeckCopyFailureCause, 22>& NativeDeckCopyFailureCauses::allCases() {
    static const std::array<Cause, 22> cases = [] {
        std::array<Cause, 22> all{};
        for (std::size_t i = 0; i < kCauseTable.size(); ++i)
            all[i] = kCauseTable[i].first;
        return all;
    }();
    return cases;
}

std::string_view NativeDeckCopyFailureCauses::rawValue(NativeDeckCopyFailureCause cause) {
    for (const auto& [value, raw] : kCauseTable) {
        if (value == cause) return raw;
    }
    return "copy-unknown";
}

std::optional<NativeDeckCopyFailureCause> NativeDeckCopyFailureCauses::parse(std::string_view raw) {
    for (const auto& [value, text] : kCauseTable) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

std::string_view NativeDeckLifecycleFailure::code() const {
    return row(kind).code;
}

std::string NativeDeckLifecycleFailure::detail() const {
    if (kind == Kind::destinationOccupied) return std::string(kDestinationOccupiedDetail);
    return text;
}

std::string NativeDeckLifecycleFailure::description() const {
    return "[" + std::string(code()) + "] " + detail();
}

const std::string& NativeDeckLifecycleFailure::occupiedPath() const {
    static const std::string none;
    return kind == Kind::destinationOccupied ? text : none;
}

std::optional<std::string> NativeDeckLifecycleFailure::privateHistoryDiagnostic() const {
    if (kind != Kind::historyCommand) return std::nullopt;
    return diagnostic;
}

NativeDeckCopyFailureCause NativeDeckLifecycleFailure::nativeCopyCause() const {
    if (kind == Kind::stage) {
        return NativeDeckCopyFailureCauses::parse(text).value_or(Cause::populationUnavailable);
    }
    return row(kind).copyCause;
}

std::ostream& operator<<(std::ostream& out, const NativeDeckLifecycleFailure& failure) {
    out << failure.description();
    if (failure.kind == Kind::historyCommand) out << " {" << failure.diagnostic << "}";
    if (failure.kind == Kind::destinationOccupied) out << " {" << failure.text << "}";
    return out;
}

std::optional<std::string> NativeDeckPublicationRefusalCopy::message(
    const NativeDeckLifecycleFailure& failure, Command command) {
    if (failure.kind != Kind::destinationOccupied) return std::nullopt;
    const std::string& path = failure.text;
    std::u32string scalars = platform::Text::toScalars(path);
    const bool longer = scalars.size() > 512;
    std::u32string kept;
    for (std::size_t i = 0; i < scalars.size() && i < 512; ++i) {
        char32_t c = scalars[i];
        if (platform::Text::isControlCharacter(c) || isNewline(c) || isBidiFormatting(c)) continue;
        kept.push_back(c);
    }
    std::string place = "the selected folder";
    if (!kept.empty() && !path.empty() && path.front() == '/') {
        place = "\u201C" + platform::Text::fromScalars(kept) + (longer ? "\u2026" : "") + "\u201D";
    }
    std::string closing = command == Command::newDeck
                              ? "Choose a different folder name in New Deck."
                              : "Choose a different folder name in File \u2192 Save a Copy\u2026.";
    return "Another item already occupies " + place +
           ". corvantis did not replace it, and no new deck was added. " + closing;
}

}  // namespace dudodozo
