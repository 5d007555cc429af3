// Authored render capture primitives: the path policy, the lock discipline of one capture, the
// limits and failures of a render, and the strict validation of captured pictures.
#include "store/source/FileStoreAuthoredRender.h"

#include <cmath>
#include <mutex>

#include "platform/Graphics.h"
#include "platform/Regex.h"
#include "store/source/FileStoreAuthoredRender.h"
#include "store/source/FileStoreRootBound.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"

namespace dudodozo {

using Failure = FileStore::AuthoredRenderGraphFailure;
using Snapshot = FileStore::AuthoredRenderFileSnapshot;

bool FileStore::AuthoredRenderGraphLimits::admitted() const {
    return sourceBytes >= 1 && sourceBytes <= 16 * platform::kMiB && resourceBytes >= 0 &&
           resourceBytes <= 16 * platform::kMiB && stylesheetBytes >= 0 && stylesheetBytes <= 2 * platform::kMiB &&
           aggregateBytes >= 0 && aggregateBytes <= 64 * platform::kMiB && plannedBytes >= 0 &&
           plannedBytes <= 64 * platform::kMiB && imagePixels >= 1 && imagePixels <= 4096 * 4096 &&
           decodedImageBytes >= 1 && decodedImageBytes <= 64 * platform::kMiB && nodes >= 0 && nodes <= 512 &&
           edges >= 0 && edges <= 512 && importDepth >= 0 && importDepth <= 8;
}

std::string Failure::userMessage(const std::string& displayName) const {
    if (kind == Kind::busy) {
        return "corvantis is busy. Wait a moment, then try Export PDF for \u201c" + displayName +
               "\u201d again.";
    }
    return "corvantis could not prepare the images or styles in \u201c" + displayName +
           "\u201d. Check its linked files, simplify unsupported image or font formats, then try "
           "Export PDF again.";
}

bool FileStore::isAuthoredRenderCapturePath(const std::string& path) {
    if (!FileStore::isSafeRelativePath(path) || path.size() > 4096) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':' || c == '%' || c == '?' || c == '#')
            return false;
    }
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        pieces.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.size() > 32) return false;
    auto lowered = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const auto& piece : pieces) {
        const std::string low = lowered(piece);
        if (piece.starts_with(".") || piece.size() > 255 || low == "markup" ||
            low == "node_modules" || low == "__pycache__") {
            return false;
        }
    }
    if (pieces.size() >= 2 && lowered(pieces[0]) == "rounds") {
        static const auto round =
            platform::Regex::compile("^r-[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}$",
                                     platform::RegexOptions::caseInsensitive);
        if (round && round->matchesWhole(pieces[1]).value_or(true)) return false;
    }
    return true;
}

Snapshot FileStore::captureAuthoredRenderFileSnapshot(const std::string& deckPath,
                                                      const std::string& relativePath,
                                                      std::uint64_t rootDevice,
                                                      std::uint64_t rootInode,
                                                      std::int64_t maximumBytes) {
    Snapshot result;
    if (!deckPath.starts_with("/") || deckPath.find('\0') != std::string::npos ||
        deckPath.size() > 4096 || maximumBytes < 0 || maximumBytes > 16 * platform::kMiB ||
        !isAuthoredRenderCapturePath(relativePath)) {
        return result;
    }
    std::unique_lock hold(FileStore::storeLock(), std::try_to_lock);
    if (!hold.owns_lock()) {
        result.kind = Snapshot::Kind::busy;
        return result;
    }
    std::optional<RenderClaim> claim;
    auto snapshot = FileStore::captureRootBoundFileSnapshot(
        deckPath, relativePath, rootDevice, rootInode, false, maximumBytes, false,
        [&](const RenderClaim& c) { claim = c; });
    if (snapshot.kind == RegularFileSnapshot::Kind::absent) {
        result.kind = Snapshot::Kind::absent;
    } else if (snapshot.kind == RegularFileSnapshot::Kind::present && claim &&
               claim->relativePath == relativePath &&
               claim->leaf.size == static_cast<std::int64_t>(snapshot.bytes.size())) {
        result.kind = Snapshot::Kind::present;
        result.bytes = std::move(snapshot.bytes);
        result.claim = std::move(claim);
    }
    return result;
}

std::optional<std::int64_t> FileStore::AuthoredRenderGraphBuilder::positiveInteger(
    const platform::Json* value) {
    if (value == nullptr || !value->is_number() || value->is_boolean()) return std::nullopt;
    if (value->is_number_integer() || value->is_number_unsigned()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > 2147483647ULL)
            return std::nullopt;
        const std::int64_t n = value->is_number_unsigned()
                                   ? static_cast<std::int64_t>(value->get<std::uint64_t>())
                                   : value->get<std::int64_t>();
        if (n < 1 || n > 2147483647) return std::nullopt;
        return n;
    }
    const double d = value->get<double>();
    if (!std::isfinite(d) || d < 1 || d > 2147483647.0 || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<bool> FileStore::AuthoredRenderGraphBuilder::strictBoolean(
    const platform::Json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

FileStore::RenderResult<std::string> FileStore::AuthoredRenderGraphBuilder::validateRaster(
    platform::ByteView bytes, const std::optional<std::string>& declared,
    const AuthoredRenderGraphLimits& limits) {
    auto refuse = [](const char* code) { return std::unexpected(Failure::refused(code)); };
    if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > limits.resourceBytes ||
        !declared || (*declared != "image/png" && *declared != "image/jpeg")) {
        return refuse("render-graph-raster-input");
    }
    const bool png = *declared == "image/png";
    static constexpr std::uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (png ? (bytes.size() < 8 || !std::equal(kPng, kPng + 8, bytes.begin()))
            : (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF)) {
        return refuse("render-graph-raster-signature");
    }
    auto properties = platform::graphics::probeRaster(bytes);
    if (!properties || properties->imageCount != 1) return refuse("render-graph-raster-invalid");
    using P = platform::graphics::RasterProperties;
    const std::int64_t w = properties->pixelWidth, h = properties->pixelHeight;
    if ((properties->type == P::Type::png) != png || properties->depth < 1 ||
        properties->depth > 8 ||
        (properties->colorModel != P::ColorModel::rgb &&
         properties->colorModel != P::ColorModel::gray) ||
        w < 1 || h < 1 || w > limits.imagePixels / h || w > limits.decodedImageBytes / 4 / h) {
        return refuse("render-graph-raster-dimensions-or-type");
    }
    auto decoded = platform::graphics::decodeRaster(bytes);
    if (!decoded || decoded->width != w || decoded->height != h || decoded->bitsPerComponent < 1 ||
        decoded->bitsPerComponent > 8 || decoded->bitsPerPixel < 1 || decoded->bitsPerPixel > 32 ||
        decoded->bytesPerRow == 0 ||
        static_cast<std::int64_t>(decoded->bytesPerRow) > limits.decodedImageBytes / h ||
        decoded->pixels.empty() ||
        static_cast<std::int64_t>(decoded->pixels.size()) > limits.decodedImageBytes) {
        return refuse("render-graph-raster-decode-or-limit");
    }
    return *declared;
}

FileStore::RenderResult<std::string> FileStore::validateCapturedRasterImage(
    platform::ByteView bytes, const std::string& mediaType) {
    return AuthoredRenderGraphBuilder::validateRaster(bytes, mediaType,
                                                      AuthoredRenderGraphLimits::standard());
}

}  // namespace dudodozo
