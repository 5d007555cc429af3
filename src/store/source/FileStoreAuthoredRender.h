// FileStoreAuthoredRender: everything an authored render (Export PDF of a deck's source) needs
// without letting the renderer read a file. Single deck files are captured with identity claims
// under a path policy and never wait for the store lock; the resource graph captures the source,
// the runtime, the runtime's plan of the page and every picture and stylesheet it refers to,
// checked unchanged at the end; the materializer turns the graph into one inert document with its
// resources bound as data URIs. Parsing HTML and CSS is left to a digest-verified kernel cut from
// the deck's own runtime, run in a private JavaScript context; every row it answers is checked
// strictly here.
//
// Thread safety: each call runs on the caller's thread with its own JavaScript context; captures
// only try the store lock, and a held lock ends them as busy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/JsContext.h"
#include "platform/Json.h"
#include "store/source/FileStoreRootBound.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

using RenderClaim = AuthoredRenderFileClaim;

struct AuthoredRenderFileSnapshot {
    enum class Kind { present, absent, busy, unsafe };
    Kind kind = Kind::unsafe;
    platform::Bytes bytes;             // present
    std::optional<RenderClaim> claim;  // present
    bool operator==(const AuthoredRenderFileSnapshot&) const = default;
};

struct AuthoredRenderGraphLimits {
    std::int64_t sourceBytes = 16 * platform::kMiB;
    std::int64_t resourceBytes = 16 * platform::kMiB;
    std::int64_t stylesheetBytes = 2 * platform::kMiB;
    std::int64_t aggregateBytes = 64 * platform::kMiB;
    std::int64_t plannedBytes = 64 * platform::kMiB;
    std::int64_t imagePixels = 4096 * 4096;
    std::int64_t decodedImageBytes = 64 * platform::kMiB;
    std::int64_t nodes = 512;
    std::int64_t edges = 512;
    std::int64_t importDepth = 8;

    static AuthoredRenderGraphLimits standard() { return {}; }
    // Every field within its admitted range: a caller may tighten the limits, never loosen
    // them.
    bool admitted() const;
    bool operator==(const AuthoredRenderGraphLimits&) const = default;
};

struct AuthoredRenderGraphFailure {
    enum class Kind { refused, busy };
    Kind kind = Kind::refused;
    std::string code;  // "render-graph-..." or "render-materialize-..." when refused

    static AuthoredRenderGraphFailure refused(std::string code) {
        return {Kind::refused, std::move(code)};
    }
    static AuthoredRenderGraphFailure busy() { return {Kind::busy, {}}; }
    std::string userMessage(const std::string& displayName) const;
    bool operator==(const AuthoredRenderGraphFailure&) const = default;
};

template <class T>
using RenderResult = std::expected<T, AuthoredRenderGraphFailure>;

// ---- Capture primitives --------------------------------------------------------------------

// One deck file bound to the deck folder's identity. unsafe without touching the disk for a
// refused argument or path; busy when another thread holds the store lock.
AuthoredRenderFileSnapshot captureAuthoredRenderFileSnapshot(const std::string& deckPath,
                                                             const std::string& relativePath,
                                                             std::uint64_t rootDevice,
                                                             std::uint64_t rootInode,
                                                             std::int64_t maximumBytes);
// The capture path policy: a safe relative path of at most 4096 bytes and 32 components,
// without control bytes, "\ : % ? #", hidden components, components of more than 255 bytes,
// "markup", "node_modules" or "__pycache__", and not a sent round under "rounds/".
bool isAuthoredRenderCapturePath(const std::string& path);
// Strict validation of PNG and JPEG picture bytes under the standard limits: the media type.
RenderResult<std::string> validateCapturedRasterImage(platform::ByteView bytes,
                                                      const std::string& mediaType);

struct AuthoredRenderGraphBuilder {
    static RenderResult<std::string> validateRaster(platform::ByteView bytes,
                                                    const std::optional<std::string>& declared,
                                                    const AuthoredRenderGraphLimits& limits);
    // A number (not a boolean), finite, integral, from 1 to 2,147,483,647.
    static std::optional<std::int64_t> positiveInteger(const platform::Json* value);
    // Only a genuine boolean.
    static std::optional<bool> strictBoolean(const platform::Json* value);
};

// ---- Resource graph ------------------------------------------------------------------------

struct AuthoredRenderGraphEdge {
    std::string ownerPath;
    std::string tokenID;
    std::string nodeKey;
    std::string query;
    std::string fragment;
    bool operator==(const AuthoredRenderGraphEdge&) const = default;
};

struct AuthoredRenderGraphNode {
    std::string key;   // "file:<path>" or "data:<mime>:<sha256>"
    std::string kind;  // "image" or "stylesheet"
    std::string mime;  // "image/png", "image/jpeg" or "text/css"
    platform::Bytes bytes;
    std::string sha256;
    std::optional<RenderClaim> claim;
    std::optional<std::string> plannedCSS;
    bool operator==(const AuthoredRenderGraphNode&) const = default;
};

struct AuthoredRenderResourceGraph {
    platform::Bytes sourceBytes;
    RenderClaim sourceClaim;
    RenderClaim runtimeClaim;
    platform::Bytes runtimeBytes;
    std::string planSHA256;
    std::string plannedHTML;
    std::vector<std::string> slideIDs;
    std::string pageKind;
    std::int64_t pageCount = 0;
    std::vector<AuthoredRenderGraphNode> nodes;
    std::vector<AuthoredRenderGraphEdge> edges;
    std::int64_t resourceBytes = 0;
    std::int64_t plannedBytes = 0;
    std::int64_t maximumImportDepth = 0;
    std::int64_t filesystemCaptures = 0;
    AuthoredRenderGraphLimits limits;
    bool browserReady = false;
    bool requiresMaterialization = true;
    bool operator==(const AuthoredRenderResourceGraph&) const = default;
};

// Captures the render graph of the deck's source (whose SHA-256 must be expectedSourceSHA256)
// through the kernel of its runtime copy.
RenderResult<AuthoredRenderResourceGraph> captureAuthoredRenderResourceGraph(
    const std::string& deckPath, const std::string& sourceRelativePath,
    const std::string& expectedSourceSHA256, const std::string& runtimeRelativePath,
    std::uint64_t rootDevice, std::uint64_t rootInode,
    const AuthoredRenderGraphLimits& limits = AuthoredRenderGraphLimits::standard());

// The kernel cut from runtime bytes of the one release the application accepts (the digests
// the build computed from toolkit/template/deck-runtime.js), evaluated in a new context.
RenderResult<std::shared_ptr<platform::JsContext>> makeAuthoredRenderKernel(
    platform::ByteView runtimeBytes);
// The same against given digests.
RenderResult<std::shared_ptr<platform::JsContext>> makeAuthoredRenderKernel(
    platform::ByteView runtimeBytes, const std::string& expectedRuntimeSHA256,
    const std::string& expectedKernelSHA256);

// ---- Materializer --------------------------------------------------------------------------

struct AuthoredMaterializedRender {
    std::string html;
    std::string sha256;
    RenderClaim sourceClaim;
    RenderClaim runtimeClaim;
    std::string planSHA256;
    std::vector<std::string> slideIDs;
    std::string pageKind;
    std::int64_t pageCount = 0;
    std::int64_t htmlUTF8Bytes = 0;
    std::int64_t materializedResourceBytes = 0;
    bool browserReady = false;
    bool requiresCSP = true;
    bool operator==(const AuthoredMaterializedRender&) const = default;
};

// One self-contained, inert document from a captured graph; reads no file. The cap defaults
// to the graph's plannedBytes limit.
RenderResult<AuthoredMaterializedRender> materializeAuthoredRenderResourceGraph(
    const AuthoredRenderResourceGraph& graph,
    std::optional<std::int64_t> maximumMaterializedBytes = std::nullopt);

}  // namespace dudodozo::FileStore
