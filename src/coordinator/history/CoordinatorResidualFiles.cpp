// The review file and picture writes: residual writes inside the write boundary.
#include <cctype>

#include "coordinator/history/CoordinatorResidual.h"
#include "coordinator/unified/DeckWriterProjection.h"
#include "model/deckservice/DeckServiceCall.h"
#include "platform/Base64.h"
#include "platform/Text.h"
#include "store/source/DeckGIF.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Precondition = FileStore::WritePrecondition;

namespace {

constexpr int kMaximumPictureNames = 100000;

CoordinatorResponse reviewUnsafe() {
    return residualRefusal("review-target-unsafe", 409, Json::object());
}

CoordinatorResponse deckFolderUnavailable() {
    return refusal("content-deck-unavailable", 409,
                   Json{{"userMessage",
                         "corvantis couldn\u2019t confirm the current deck folder. Keep a copy of "
                         "any unsaved changes, then reopen the deck from Choose Deck before trying "
                         "again."}},
                   std::nullopt, std::nullopt, "the admitted residual deck root changed");
}

// CR LF, then any lone CR, as LF.
std::string normalizedLineEnds(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every scalar but ASCII letters, digits, ".", "-" and "_" becomes one "_".
std::string safeStem(const std::string& stem) {
    std::string out;
    for (std::size_t i = 0; i < stem.size();) {
        const unsigned char c = static_cast<unsigned char>(stem[i]);
        std::size_t length = 1;
        if (c >= 0xF0) {
            length = 4;
        } else if (c >= 0xE0) {
            length = 3;
        } else if (c >= 0xC0) {
            length = 2;
        }
        if (c < 0x80 && (std::isalnum(c) || c == '.' || c == '-' || c == '_')) {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
        i += length;
    }
    return out.empty() ? "image" : out;
}

std::string lowercase(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// ---- Review ------------------------------------------------------------------------------------

CoordinatorResponse review(Engine& engine, const std::string& deckPath, const std::string& md) {
    if (md.find('\0') != std::string::npos)
        return residualRefusal("bad-review", 400, Json::object());
    if (md.size() > static_cast<std::size_t>(DeckServiceLimits::reviewUTF8Bytes)) {
        return residualRefusal("review-too-large", 413,
                               Json{{"limit_bytes", DeckServiceLimits::reviewUTF8Bytes}});
    }
    return withResidualBoundary(engine, deckPath, true, [&](const DeckSourceSnapshot& source) {
        const FileStore::StableRootIdentity root{source.rootDevice, source.rootInode};
        auto capture = [&] {
            return engine.store().captureRegularFileSnapshot(deckPath, "review.md", root);
        };
        auto write = [&](FileStore::FileMutation mutation, Precondition precondition) {
            auto result = performResidualMutation(
                engine, ResidualMutationRequest{.deckPath = deckPath,
                                                .operation = "review",
                                                .path = "review.md",
                                                .mutation = std::move(mutation),
                                                .precondition = std::move(precondition),
                                                .response = Json{{"ok", true}},
                                                .source = source,
                                                .feedbackFiles = std::nullopt,
                                                .feedbackClaims = std::nullopt});
            if (!result) return residualRefusal("residual-target-changed", 409, Json::object());
            return std::move(*result);
        };
        const bool blank = DeckServiceLimits::isReviewBlank(md);
        const auto current = capture();
        switch (current.kind) {
            case FileStore::RegularFileSnapshot::Kind::unsafe:
                return reviewUnsafe();
            case FileStore::RegularFileSnapshot::Kind::present: {
                const std::string text = platform::toString(current.bytes);
                if (!platform::Text::isValidUtf8(text) || text.find('\0') != std::string::npos)
                    return reviewUnsafe();
                if (blank) return write(FileStore::FileMutation::delete_(), current.precondition);
                if (normalizedLineEnds(text) != md)
                    return write(FileStore::FileMutation::write(platform::toBytes(md)),
                                 current.precondition);
                // Nothing to change: the file must stay exactly the one read.
                if (!residualRootMatches(deckPath, source)) return deckFolderUnavailable();
                const auto again = capture();
                const bool same = again.kind == FileStore::RegularFileSnapshot::Kind::present &&
                                  current.precondition.isExact() && again.precondition.isExact() &&
                                  again.precondition.device == current.precondition.device &&
                                  again.precondition.inode == current.precondition.inode &&
                                  again.precondition.sha256 == current.precondition.sha256;
                if (!same) return reviewUnsafe();
                if (!residualRootMatches(deckPath, source)) return deckFolderUnavailable();
                return CoordinatorResponse{200, Json{{"ok", true}}, {}};
            }
            case FileStore::RegularFileSnapshot::Kind::absent: {
                if (!blank)
                    return write(FileStore::FileMutation::write(platform::toBytes(md)),
                                 Precondition::absent());
                if (!residualRootMatches(deckPath, source)) return deckFolderUnavailable();
                if (capture().kind != FileStore::RegularFileSnapshot::Kind::absent)
                    return reviewUnsafe();
                if (!residualRootMatches(deckPath, source)) return deckFolderUnavailable();
                return CoordinatorResponse{200, Json{{"ok", true}}, {}};
            }
        }
        return reviewUnsafe();
    });
}

// ---- Pictures ----------------------------------------------------------------------------------

std::optional<std::string> gifRefusal(const std::string& name, platform::ByteView bytes,
                                      std::int64_t maximumBytes) {
    std::string shown = name;
    for (std::size_t end = name.size(); end > 0;) {
        const auto slash = name.rfind('/', end - 1);
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (start < end) {
            shown = name.substr(start, end - start);
            break;
        }
        if (slash == std::string::npos) break;
        end = slash;
    }
    const bool gifName = lowercase(name).ends_with(".gif");
    if (!DeckGIF::isGIF(bytes) && !gifName) return std::nullopt;
    if (gifName) {
        auto problem = DeckGIF::problem(bytes, maximumBytes);
        if (!problem) return std::nullopt;
        return "The picture " + shown + " was not added: " + problem->words() +
               " Nothing was written.";
    }
    return "The picture " + shown +
           " was not added: it is a GIF, so its name must end in .gif. Rename it to end in .gif, "
           "then add it again. Nothing was written.";
}

CoordinatorResponse image(Engine& engine, const std::string& deckPath, const std::string& name,
                          const std::string& dataURL) {
    auto bad = [] { return residualRefusal("bad-image", 400, Json::object()); };
    constexpr std::int64_t limit = DeckServiceLimits::imageDecodedBytes;
    constexpr std::size_t base64Limit = 4 * ((limit + 2) / 3);
    // 1. "data:image/<subtype>;base64,<text>".
    constexpr std::string_view prefix = "data:image/";
    const auto marker = dataURL.find(";base64,");
    if (!dataURL.starts_with(prefix) || marker == std::string::npos || marker < prefix.size())
        return bad();
    const std::string subtype = dataURL.substr(prefix.size(), marker - prefix.size());
    if (subtype.empty()) return bad();
    for (char c : subtype) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return bad();
    }
    const std::string_view text = std::string_view(dataURL).substr(marker + 8);
    // 2, 3.
    if (text.size() > base64Limit) {
        return residualRefusal(
            "image-too-large", 413,
            Json{{"limit_bytes", limit},
                 {"userMessage", "This picture is larger than " + std::to_string(limit >> 20) +
                                     " MiB, too large for a slide. Use a smaller one."}});
    }
    auto bytes = platform::base64::decodeStrict(text);
    if (!bytes || bytes->size() > static_cast<std::size_t>(limit)) return bad();
    // 4. Stem and extension.
    std::string component = name;
    std::replace(component.begin(), component.end(), '\\', '/');
    if (auto slash = component.rfind('/'); slash != std::string::npos)
        component = component.substr(slash + 1);
    std::string stem = component, ext = lowercase(subtype);
    if (auto dot = component.rfind('.'); dot != std::string::npos) {
        stem = component.substr(0, dot);
        ext = lowercase(component.substr(dot + 1));
    }
    if (ext == "jpeg") ext = "jpg";
    if (ext != "png" && ext != "jpg" && ext != "gif" && ext != "webp") return bad();
    // 5. GIF pictures.
    const std::string shown = component.find('.') != std::string::npos
                                  ? component
                                  : (component.empty() ? "image" : component) + "." + ext;
    if (auto message = gifRefusal(shown, *bytes, limit))
        return residualRefusal("bad-image", 400, Json{{"userMessage", *message}});
    // 6. The first free name, written as a residual write.
    const std::string safe = safeStem(stem);
    return withResidualBoundary(engine, deckPath, true, [&](const DeckSourceSnapshot& source) {
        const FileStore::StableRootIdentity root{source.rootDevice, source.rootInode};
        for (int n = 1; n <= kMaximumPictureNames; ++n) {
            const std::string path =
                "assets/" + safe + (n > 1 ? "-" + std::to_string(n) : "") + "." + ext;
            if (!validResidualPicturePath(path))
                return residualRefusal("image-target-unsafe", 409, Json::object());
            auto captured = engine.store().captureWritePrecondition(deckPath, path, root);
            if (!captured) return residualRefusal("image-target-unsafe", 409, Json::object());
            if (captured->isExact()) continue;
            if (captured->kind != Precondition::Kind::absent)
                return residualRefusal("image-target-unsafe", 409, Json::object());
            auto written = performResidualMutation(
                engine, ResidualMutationRequest{.deckPath = deckPath,
                                                .operation = "image",
                                                .path = path,
                                                .mutation = FileStore::FileMutation::write(*bytes),
                                                .precondition = Precondition::absent(),
                                                .response = Json{{"ok", true}, {"path", path}},
                                                .source = source,
                                                .feedbackFiles = std::nullopt,
                                                .feedbackClaims = std::nullopt});
            if (written) return std::move(*written);
            // The name was taken meanwhile: the next one.
        }
        return residualRefusal("image-name-exhausted", 409, Json::object());
    });
}

}  // namespace dudodozo::CoordinatorCore
