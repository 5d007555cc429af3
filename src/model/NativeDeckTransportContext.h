// NativeDeckTransportContext: the identity of a deck context as deck service messages carry it.
// The registered path, canonical root and kit root stay on the native side and are never carried.
// A plain value, compared in all eight fields; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/DeckContext.h"
#include "platform/HexText.h"

namespace dudodozo {

struct NativeDeckTransportContext {
    std::int64_t epoch = 0;
    std::string slug;
    std::string canonicalPathSHA256;
    std::int64_t releaseSequence = 0;
    std::string releaseID;
    std::string payloadSHA256;
    std::string releaseManifestSHA256;
    std::string runtimeVersion;

    NativeDeckTransportContext() = default;
    // Copies epoch, slug and canonical path digest, and the five fields of the release binding.
    explicit NativeDeckTransportContext(const DeckContext& context)
        : epoch(context.epoch),
          slug(context.slug),
          canonicalPathSHA256(context.canonicalPathSHA256),
          releaseSequence(context.release.releaseSequence),
          releaseID(context.release.releaseID),
          payloadSHA256(context.release.payloadSHA256),
          releaseManifestSHA256(context.release.releaseManifestSHA256),
          runtimeVersion(context.release.runtimeVersion) {}

    // epoch at least 1; slug, releaseID and runtimeVersion non-empty without NUL; releaseSequence
    // not negative; the three digests exactly 64 characters of 0-9 and a-f.
    bool isWellFormed() const {
        return epoch > 0 && text(slug) && text(releaseID) && text(runtimeVersion) &&
               releaseSequence >= 0 && digest(canonicalPathSHA256) && digest(payloadSHA256) &&
               digest(releaseManifestSHA256);
    }

    bool operator==(const NativeDeckTransportContext&) const = default;

  private:
    static bool text(std::string_view value) {
        return !value.empty() && value.find('\0') == std::string_view::npos;
    }
    static bool digest(std::string_view value) { return platform::isHexText(value, 64); }
};

}  // namespace dudodozo
