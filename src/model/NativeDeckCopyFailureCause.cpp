#include "model/NativeDeckCopyFailureCause.h"

#include <array>
#include <utility>

namespace dudodozo {

std::optional<NativeDeckCopyFailureCause> parseNativeDeckCopyFailureCause(std::string_view raw) {
    using Cause = NativeDeckCopyFailureCause;
    static constexpr std::array<std::pair<Cause, std::string_view>, 9> kRaw = {{
        {Cause::filesUnavailable, "copy-files-unavailable"},
        {Cause::slideshowMediaUnavailable, "copy-slideshow-media-unavailable"},
        {Cause::slideshowPreviewReferencesUnavailable,
         "copy-slideshow-preview-references-unavailable"},
        {Cause::unsupportedFiles, "copy-unsupported-files"},
        {Cause::copyLimit, "copy-limit"},
        {Cause::sourceChanged, "copy-source-changed"},
        {Cause::gitCheckUnavailable, "copy-git-check-unavailable"},
        {Cause::privateDataInvalid, "copy-private-data-invalid"},
        {Cause::runtimeUnavailable, "copy-runtime-unavailable"},
    }};
    for (const auto& [cause, text] : kRaw) {
        if (text == raw) return cause;
    }
    return std::nullopt;
}

}  // namespace dudodozo
