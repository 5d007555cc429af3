#include "coordinator/fenced/CoordinatorExportFailure.h"

#include <array>
#include <utility>

namespace dudodozo {

namespace {

constexpr std::array<std::pair<CoordinatorExportKind, std::string_view>, 3> kExportKinds = {{
    {CoordinatorExportKind::presented, "presented"},
    {CoordinatorExportKind::handout, "handout"},
    {CoordinatorExportKind::pptx, "pptx"},
}};

constexpr std::array<std::pair<NativeExportKind, std::string_view>, 3> kNativeKinds = {{
    {NativeExportKind::presented, "presented"},
    {NativeExportKind::handout, "handout"},
    {NativeExportKind::pptx, "pptx"},
}};

template <class Table, class Kind>
std::string_view wordOf(const Table& table, Kind kind) {
    for (const auto& [k, word] : table) {
        if (k == kind) return word;
    }
    return {};
}

template <class Kind, class Table>
std::optional<Kind> kindOf(const Table& table, std::string_view text) {
    for (const auto& [k, word] : table) {
        if (word == text) return k;
    }
    return std::nullopt;
}

constexpr std::string_view kStampMismatch = "presented refused stamp-mismatch";

}  // namespace

std::string_view toString(CoordinatorExportKind kind) {
    return wordOf(kExportKinds, kind);
}

std::optional<CoordinatorExportKind> parseCoordinatorExportKind(std::string_view text) {
    return kindOf<CoordinatorExportKind>(kExportKinds, text);
}

const std::vector<CoordinatorExportKind>& allCoordinatorExportKinds() {
    static const std::vector<CoordinatorExportKind> kinds = {CoordinatorExportKind::presented,
                                                             CoordinatorExportKind::handout,
                                                             CoordinatorExportKind::pptx};
    return kinds;
}

std::string_view toString(NativeExportKind kind) {
    return wordOf(kNativeKinds, kind);
}

std::optional<NativeExportKind> parseNativeExportKind(std::string_view text) {
    return kindOf<NativeExportKind>(kNativeKinds, text);
}

std::string CoordinatorExportFailure::code() const {
    switch (kind) {
        case Kind::invalidKind:
            return "unsupported-export-kind";
        case Kind::pipelineUnavailable:
            return "export-pipeline-unavailable";
        case Kind::invalidConfiguration:
            return "export-config-invalid";
        case Kind::semantic:
            return "export-plan-refused";
        case Kind::noVisibleSlides:
            return "export-no-visible-slides";
        case Kind::prepared:
            return "export-prepared-invalid";
        case Kind::publication:
            return "export-publication-failed";
        case Kind::unreadableNotes:
            return "export-notes-unreadable";
        case Kind::sourceChanged:
            return "export-source-changed";
    }
    return "export-pipeline-unavailable";
}

std::string CoordinatorExportFailure::detail() const {
    switch (kind) {
        case Kind::noVisibleSlides:
            return "Couldn\u2019t export \u201c" + text +
                   "\u201d because all its slides are hidden; open Grid and show at least one "
                   "slide, then export again.";
        case Kind::unreadableNotes:
            return text + " is not a readable regular UTF-8 notes file";
        case Kind::sourceChanged:
            return "deck source or render assets changed while the export was being built";
        default:
            return text;
    }
}

std::string CoordinatorExportFailure::description() const {
    if (kind == Kind::noVisibleSlides) return detail();
    return "[" + code() + "] " + detail();
}

std::string CoordinatorExportFailure::htmlBundleUserMessage(const std::string& displayName) const {
    switch (kind) {
        case Kind::semantic:
            if (text.starts_with(kStampMismatch) && positions.size() == 1 && positions[0] > 0) {
                const std::string n = std::to_string(positions[0]);
                return "The footer on slide " + n + " in " + displayName +
                       " has no slide number corvantis can read. Ask your agent to give slide " +
                       n + " the deck\u2019s footer, then try Export HTML Bundle again.";
            }
            [[fallthrough]];
        case Kind::invalidConfiguration:
        case Kind::noVisibleSlides:
            return "corvantis could not prepare " + displayName +
                   " for sharing. Ask your agent to check the deck's slides, language settings "
                   "and speaker notes files, then try Export HTML Bundle again.";
        case Kind::publication:
            return "corvantis could not finish saving this bundle. Restart corvantis so it can "
                   "check the export before you try Export HTML Bundle again.";
        case Kind::unreadableNotes:
            return "corvantis could not include the speaker notes file \u201c" + text +
                   "\u201d in the bundle for " + displayName +
                   ". It must be a plain text file in the deck folder, not a link or a folder. "
                   "Ask your agent to check that file, then try Export HTML Bundle again.";
        case Kind::sourceChanged:
            return displayName +
                   " changed while its bundle was being created. Wait for changes to finish "
                   "saving, then try Export HTML Bundle again.";
        case Kind::invalidKind:
        case Kind::pipelineUnavailable:
        case Kind::prepared:
            break;
    }
    return "corvantis could not prepare a complete bundle for " + displayName +
           ". Finish any active edits and wait for saving to finish, then try Export HTML Bundle "
           "again. If it repeats, ask your agent to check the deck's slides and speaker notes "
           "files.";
}

NativeDeckCopyFailureCause CoordinatorExportFailure::nativeCopyCause() const {
    if (kind == Kind::sourceChanged) return NativeDeckCopyFailureCause::sourceChanged;
    if (kind == Kind::pipelineUnavailable) {
        if (auto cause = parseNativeDeckCopyFailureCause(text)) return *cause;
    }
    return NativeDeckCopyFailureCause::unknown;
}

std::string_view toString(CoordinatorSpeakerNotesOmission::Reason reason) {
    return reason == CoordinatorSpeakerNotesOmission::Reason::parseFailed ? "parseFailed"
                                                                          : "unavailable";
}

}  // namespace dudodozo
