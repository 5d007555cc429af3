// The vocabulary of exports and private deck copies: the export kinds, the one failure type every
// export and Save a Copy step reports (a fixed kebab-case code, a detail and a description, the
// sentence shown after a failed HTML bundle), the observation callbacks of an export and the
// speaker-notes records an export plan carries.
//
// Plain values; any thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/NativeDeckCopyFailureCause.h"

namespace dudodozo {

enum class CoordinatorExportKind { presented, handout, pptx };
std::string_view toString(CoordinatorExportKind kind);
std::optional<CoordinatorExportKind> parseCoordinatorExportKind(std::string_view text);
// Every kind, in declaration order.
const std::vector<CoordinatorExportKind>& allCoordinatorExportKinds();

enum class NativeExportKind { presented, handout, pptx };
std::string_view toString(NativeExportKind kind);
std::optional<NativeExportKind> parseNativeExportKind(std::string_view text);

struct CoordinatorExportFailure {
    enum class Kind {
        invalidKind,           // text
        pipelineUnavailable,   // text (a copy step's cause travels here as its raw value)
        invalidConfiguration,  // text
        semantic,              // text, positions
        noVisibleSlides,       // text = the deck's display name
        prepared,              // text
        publication,           // text
        unreadableNotes,       // text = the notes file's relative path
        sourceChanged,
    };

    Kind kind = Kind::pipelineUnavailable;
    std::string text;
    std::vector<int> positions;  // semantic only

    static CoordinatorExportFailure invalidKind(std::string text) {
        return {Kind::invalidKind, std::move(text), {}};
    }
    static CoordinatorExportFailure pipelineUnavailable(std::string text) {
        return {Kind::pipelineUnavailable, std::move(text), {}};
    }
    static CoordinatorExportFailure invalidConfiguration(std::string text) {
        return {Kind::invalidConfiguration, std::move(text), {}};
    }
    static CoordinatorExportFailure semantic(std::string text, std::vector<int> positions) {
        return {Kind::semantic, std::move(text), std::move(positions)};
    }
    static CoordinatorExportFailure noVisibleSlides(std::string displayName) {
        return {Kind::noVisibleSlides, std::move(displayName), {}};
    }
    static CoordinatorExportFailure prepared(std::string text) {
        return {Kind::prepared, std::move(text), {}};
    }
    static CoordinatorExportFailure publication(std::string text) {
        return {Kind::publication, std::move(text), {}};
    }
    static CoordinatorExportFailure unreadableNotes(std::string relativePath) {
        return {Kind::unreadableNotes, std::move(relativePath), {}};
    }
    static CoordinatorExportFailure sourceChanged() { return {Kind::sourceChanged, {}, {}}; }

    // "unsupported-export-kind", "export-pipeline-unavailable", ...
    std::string code() const;
    std::string detail() const;
    // The detail alone for noVisibleSlides; "[<code>] <detail>" for every other case.
    std::string description() const;
    // The sentence shown when an HTML-bundle export of the deck failed.
    std::string htmlBundleUserMessage(const std::string& displayName) const;
    // What a failed deck copy reports: sourceChanged for the source changing, the cause whose raw
    // value a pipelineUnavailable failure carries, unknown otherwise.
    NativeDeckCopyFailureCause nativeCopyCause() const;

    bool operator==(const CoordinatorExportFailure&) const = default;
};

// What an export publication tells its caller: begin (a description of the export; may fail with
// a text) and finish (may fail with a text).
struct CoordinatorExportObservationSink {
    std::function<std::expected<void, std::string>(const std::map<std::string, std::string>&)>
        begin;
    std::function<std::expected<void, std::string>()> finish;
};

// One speaker-notes language of an export plan: slide identifier to its non-empty notes fields,
// in the order of the language table's fields.
struct CoordinatorSpeakerNotesLanguage {
    struct Field {
        std::string label;
        std::string value;
        bool operator==(const Field&) const = default;
    };
    std::string code;
    std::string label;
    std::map<std::string, std::vector<Field>> notes;
    bool operator==(const CoordinatorSpeakerNotesLanguage&) const = default;
};

// A language whose notes an export leaves out, and why.
struct CoordinatorSpeakerNotesOmission {
    enum class Reason { unavailable, parseFailed };
    std::string code;
    std::string label;
    Reason reason = Reason::unavailable;
    bool operator==(const CoordinatorSpeakerNotesOmission&) const = default;
};
// "unavailable", "parseFailed".
std::string_view toString(CoordinatorSpeakerNotesOmission::Reason reason);

}  // namespace dudodozo
