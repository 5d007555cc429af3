// The authored render resource graph: the source, the runtime, the kernel's plan of the page and
// every picture and stylesheet the plan refers to, each captured under the deck folder's identity
// and verified unchanged at the end.
#include <map>
#include <mutex>
#include <set>

#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/Text.h"
#include "store/RuntimeDigests.h"
#include "store/source/FileStoreAuthoredRender.h"

namespace dudodozo {

namespace Render = FileStore;
using Failure = Render::AuthoredRenderGraphFailure;
using Limits = Render::AuthoredRenderGraphLimits;
using platform::Json;

namespace {

constexpr std::int64_t kRuntimeCap = 2 * platform::kMiB;
const std::string kKernelStart =
    "/* Contextual clone identity surgery. Pure lexical spans; no IO. */";
const std::string kKernelEnd = "  Dudodozo.declaredHTMLIDs=";

std::unexpected<Failure> refuse(const char* code) {
    return std::unexpected(Failure::refused(code));
}

bool lowercaseDigest(const std::string& text) {
    return platform::isHexText(text, 64);
}

bool keysExactly(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return object.contains(k); });
}

const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool arrayOfObjects(const Json* value) {
    return value && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const Json& v) { return v.is_object(); });
}

bool cleanText(const std::string& text) {
    if (text.size() > 4096) return false;
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string lowered(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class Builder {
  public:
    Builder(std::string deckPath, std::uint64_t device, std::uint64_t inode, Limits limits)
        : deckPath_(std::move(deckPath)), device_(device), inode_(inode), limits_(limits) {}

    Render::RenderResult<Render::AuthoredRenderResourceGraph> build(
        const std::string& sourcePath, const std::string& expectedSHA,
        const std::string& runtimePath) {
        auto source = capture(sourcePath, limits_.sourceBytes);
        if (!source) return std::unexpected(source.error());
        const std::string sourceText = platform::toString(source->first);
        if (source->second.sha256 != expectedSHA || !platform::Text::isValidUtf8(sourceText)) {
            return refuse("render-graph-source-changed-or-decode");
        }
        auto runtime = capture(runtimePath, kRuntimeCap);
        if (!runtime) return std::unexpected(runtime.error());
        auto kernel = Render::makeAuthoredRenderKernel(runtime->first);
        if (!kernel) return std::unexpected(kernel.error());
        context_ = *kernel;

        auto page = plan(sourceText, sourcePath, false);
        if (!page) return std::unexpected(page.error());
        const Json* planHTML = member(*page, "planHTML");
        const Json* slideIDs = member(*page, "slideIDs");
        const Json* pageKind = member(*page, "pageKind");
        const auto pageCount =
            Render::AuthoredRenderGraphBuilder::positiveInteger(member(*page, "pageCount"));
        Render::AuthoredRenderResourceGraph graph;
        bool rootOK = planHTML && planHTML->is_string() && slideIDs && slideIDs->is_array() &&
                      !slideIDs->empty() && pageKind && pageKind->is_string() &&
                      (*pageKind == "slides" || *pageKind == "handout") && pageCount &&
                      arrayOfObjects(member(*page, "resources"));
        std::set<std::string> seen;
        if (rootOK) {
            for (const auto& id : *slideIDs) {
                if (!id.is_string() || !seen.insert(id.get<std::string>()).second) rootOK = false;
            }
            if (*pageKind == "slides" && *pageCount != static_cast<std::int64_t>(slideIDs->size()))
                rootOK = false;
        }
        if (!rootOK) return refuse("render-graph-root-schema");
        for (const auto& id : *slideIDs)
            graph.slideIDs.push_back(id.get<std::string>());

        if (auto walked = walk(sourcePath, *member(*page, "resources"), 0); !walked) {
            return std::unexpected(walked.error());
        }
        if (auto ok = check(source->first, source->second, limits_.sourceBytes); !ok)
            return std::unexpected(ok.error());
        if (auto ok = check(runtime->first, runtime->second, kRuntimeCap); !ok)
            return std::unexpected(ok.error());
        for (const auto& node : nodes_) {
            if (!node.claim) continue;
            const std::int64_t cap = node.kind == "stylesheet"
                                         ? std::min(limits_.resourceBytes, limits_.stylesheetBytes)
                                         : limits_.resourceBytes;
            auto again = capture(node.claim->relativePath, cap);
            if (!again || again->first != node.bytes || again->second != *node.claim) {
                if (!again && again.error().kind == Failure::Kind::busy)
                    return std::unexpected(again.error());
                return refuse("render-graph-generation-changed");
            }
        }
        if (auto ok = check(source->first, source->second, limits_.sourceBytes); !ok)
            return std::unexpected(ok.error());
        if (auto ok = check(runtime->first, runtime->second, kRuntimeCap); !ok)
            return std::unexpected(ok.error());

        auto planText = platform::writeCanonicalJson(*page);
        if (!planText) return refuse("render-graph-uncertain");
        graph.sourceBytes = std::move(source->first);
        graph.sourceClaim = std::move(source->second);
        graph.runtimeBytes = std::move(runtime->first);
        graph.runtimeClaim = std::move(runtime->second);
        graph.planSHA256 = platform::sha256Hex(platform::asBytes(*planText));
        graph.plannedHTML = planHTML->get<std::string>();
        graph.pageKind = pageKind->get<std::string>();
        graph.pageCount = *pageCount;
        graph.nodes = std::move(nodes_);
        graph.edges = std::move(edges_);
        graph.resourceBytes = rawBytes_;
        graph.plannedBytes = plannedBytes_;
        graph.maximumImportDepth = deepest_;
        graph.filesystemCaptures = captures_;
        graph.limits = limits_;
        return graph;
    }

  private:
    using Captured = std::pair<platform::Bytes, Render::RenderClaim>;

    Render::RenderResult<Captured> capture(const std::string& path, std::int64_t cap) {
        if (captures_ >= 2 * (limits_.nodes + 3)) return refuse("render-graph-capture-limit");
        ++captures_;
        auto snapshot =
            Render::captureAuthoredRenderFileSnapshot(deckPath_, path, device_, inode_, cap);
        using Kind = Render::AuthoredRenderFileSnapshot::Kind;
        switch (snapshot.kind) {
            case Kind::busy:
                return std::unexpected(Failure::busy());
            case Kind::absent:
                return refuse("render-graph-resource-missing");
            case Kind::unsafe:
                return refuse("render-graph-resource-unsafe");
            case Kind::present:
                break;
        }
        return Captured{std::move(snapshot.bytes), std::move(*snapshot.claim)};
    }

    Render::RenderResult<void> check(const platform::Bytes& bytes, const Render::RenderClaim& claim,
                                     std::int64_t cap) {
        auto again = capture(claim.relativePath, cap);
        if (!again) {
            if (again.error().kind == Failure::Kind::busy) return std::unexpected(again.error());
            return refuse("render-graph-generation-changed");
        }
        if (again->first != bytes || again->second != claim)
            return refuse("render-graph-generation-changed");
        return {};
    }

    Render::RenderResult<Json> plan(const std::string& text, const std::string& base, bool css) {
        if (!context_) return refuse("render-graph-kernel-missing");
        platform::JsContext& context = *context_;
        context.clearException();
        if (!context.setGlobal("__dudodozoRenderText", Json(text)) ||
            !context.setGlobal("__dudodozoRenderBase", Json(base))) {
            return refuse("render-graph-plan-invalid");
        }
        auto result = context.evaluate(css ? "JSON.stringify(Dudodozo.planPassiveCSS(__"
                                             "dudodozoRenderText,__dudodozoRenderBase))"
                                           : "JSON.stringify(Dudodozo.planPassiveRender(__"
                                             "dudodozoRenderText,__dudodozoRenderBase))");
        (void)context.setGlobal("__dudodozoRenderText", Json(nullptr));
        (void)context.setGlobal("__dudodozoRenderBase", Json(nullptr));
        if (!result || !result->isString() || context.lastException())
            return refuse("render-graph-plan-invalid");
        auto body = result->toString();
        if (!body || static_cast<std::int64_t>(body->size()) > 6 * limits_.plannedBytes + 65536) {
            return refuse("render-graph-plan-invalid");
        }
        auto object = platform::parseJson(*body);
        if (!object || !object->is_object()) return refuse("render-graph-plan-invalid");
        if (object->contains("err")) return refuse("render-graph-policy-refused");
        const bool keys =
            css ? keysExactly(*object, {"policyVersion", "requiresCapture", "planCSS", "resources"})
                : keysExactly(*object, {"policyVersion", "requiresCapture", "planHTML", "resources",
                                        "slideIDs", "pageKind", "pageCount"});
        const Json* version = member(*object, "policyVersion");
        const Json* planned = member(*object, css ? "planCSS" : "planHTML");
        if (!keys || !version || !version->is_number_integer() ||
            version->get<std::int64_t>() != 1 ||
            Render::AuthoredRenderGraphBuilder::strictBoolean(member(*object, "requiresCapture")) !=
                true ||
            !arrayOfObjects(member(*object, "resources")) || !planned || !planned->is_string() ||
            static_cast<std::int64_t>(planned->get_ref<const std::string&>().size()) >
                limits_.plannedBytes - plannedBytes_) {
            return refuse("render-graph-plan-schema-or-limit");
        }
        plannedBytes_ += static_cast<std::int64_t>(planned->get_ref<const std::string&>().size());
        return std::move(*object);
    }

    // Walks the rows of one plan; the answer is the height of the stylesheets below owner.
    Render::RenderResult<std::int64_t> walk(const std::string& owner, const Json& rows,
                                            std::int64_t depth) {
        std::int64_t height = 0;
        std::int64_t i = 0;
        for (const Json& row : rows) {
            if (static_cast<std::int64_t>(edges_.size()) >= limits_.edges)
                return refuse("render-graph-edge-schema-or-limit");
            const Json* id = member(row, "id");
            const Json* baseFile = member(row, "baseFile");
            const Json* kind = member(row, "kind");
            if (!id || !id->is_string() || *id != "r" + std::to_string(i) || !baseFile ||
                !baseFile->is_string() || *baseFile != owner ||
                Render::AuthoredRenderGraphBuilder::strictBoolean(
                    member(row, "requiresByteInspection")) != true ||
                !kind || !kind->is_string() ||
                (*kind != "image" && *kind != "stylesheet" && *kind != "font")) {
                return refuse("render-graph-edge-schema-or-limit");
            }
            if (*kind == "font") return refuse("render-graph-format-unsupported");
            const std::string rowKind = kind->get<std::string>();
            const Json* inlineData = member(row, "inlineData");
            const bool isInline = inlineData && inlineData->is_string();
            if (isInline ? !keysExactly(row, {"id", "kind", "baseFile", "inlineData",
                                              "requiresByteInspection"})
                         : !keysExactly(row, {"id", "kind", "baseFile", "relativePath", "query",
                                              "fragment", "requiresByteInspection"})) {
                return refuse("render-graph-edge-schema");
            }
            std::string key, mime, query, fragment, path;
            platform::Bytes inlineBytes;
            if (isInline) {
                if (rowKind != "image") return refuse("render-graph-inline-kind");
                const std::string& text = inlineData->get_ref<const std::string&>();
                const std::int64_t C = 4 * ((limits_.resourceBytes + 2) / 3);
                const auto comma = text.find(',');
                if (static_cast<std::int64_t>(text.size()) > C + 64 || comma == std::string::npos) {
                    return refuse("render-graph-inline-limit");
                }
                const std::string header = lowered(text.substr(0, comma));
                if (header == "data:image/png;base64" ||
                    header == "data:image/png;charset=utf-8;base64") {
                    mime = "image/png";
                } else if (header == "data:image/jpeg;base64" ||
                           header == "data:image/jpeg;charset=utf-8;base64") {
                    mime = "image/jpeg";
                } else {
                    return refuse("render-graph-format-unsupported");
                }
                const std::string payload = text.substr(comma + 1);
                auto decoded = static_cast<std::int64_t>(payload.size()) > C
                                   ? std::nullopt
                                   : platform::base64::decodeStrict(payload);
                if (!decoded || decoded->empty() ||
                    static_cast<std::int64_t>(decoded->size()) > limits_.resourceBytes ||
                    platform::base64::encode(*decoded) != payload) {
                    return refuse("render-graph-inline-invalid");
                }
                inlineBytes = std::move(*decoded);
                key = "data:" + mime + ":" + platform::sha256Hex(inlineBytes);
            } else {
                const Json* rel = member(row, "relativePath");
                const Json* q = member(row, "query");
                const Json* f = member(row, "fragment");
                if (!rel->is_string() ||
                    !Render::isAuthoredRenderCapturePath(rel->get<std::string>()) ||
                    !q->is_string() || !f->is_string()) {
                    return refuse("render-graph-resource-path");
                }
                path = rel->get<std::string>();
                query = q->get<std::string>();
                fragment = f->get<std::string>();
                if ((!query.empty() && query.front() != '?') ||
                    (!fragment.empty() && fragment.front() != '#') || !cleanText(query) ||
                    !cleanText(fragment)) {
                    return refuse("render-graph-resource-path");
                }
                const auto dot = path.rfind('.');
                const std::string extension =
                    dot == std::string::npos ? "" : lowered(path.substr(dot + 1));
                if (rowKind == "stylesheet"
                        ? extension != "css"
                        : (extension != "png" && extension != "jpg" && extension != "jpeg")) {
                    return refuse("render-graph-format-unsupported");
                }
                key = "file:" + path;
                mime = rowKind == "stylesheet" ? "text/css"
                       : extension == "png"    ? "image/png"
                                               : "image/jpeg";
            }
            edges_.push_back({owner, "r" + std::to_string(i), key, query, fragment});
            ++i;
            if (visiting_.contains(key)) return refuse("render-graph-css-cycle");
            if (auto known = indexes_.find(key); known != indexes_.end()) {
                if (nodes_[known->second].kind != rowKind)
                    return refuse("render-graph-kind-conflict");
                if (rowKind == "image") continue;
                const std::int64_t h = heights_[key];
                if (depth + 1 + h > limits_.importDepth) return refuse("render-graph-css-depth");
                deepest_ = std::max(deepest_, depth + 1 + h);
                height = std::max(height, h + 1);
                continue;
            }
            if (static_cast<std::int64_t>(nodes_.size()) >= limits_.nodes)
                return refuse("render-graph-node-limit");
            platform::Bytes bytes;
            std::optional<Render::RenderClaim> claim;
            if (isInline) {
                bytes = std::move(inlineBytes);
            } else {
                const std::int64_t cap = rowKind == "stylesheet" ? std::min(limits_.resourceBytes,
                                                                            limits_.stylesheetBytes)
                                                                 : limits_.resourceBytes;
                auto captured = capture(path, cap);
                if (!captured) return std::unexpected(captured.error());
                bytes = std::move(captured->first);
                claim = std::move(captured->second);
            }
            if (rawBytes_ + static_cast<std::int64_t>(bytes.size()) > limits_.aggregateBytes) {
                return refuse("render-graph-byte-limit");
            }
            rawBytes_ += static_cast<std::int64_t>(bytes.size());
            if (rowKind == "stylesheet") {
                const std::string text = platform::toString(bytes);
                if (depth >= limits_.importDepth || !platform::Text::isValidUtf8(text)) {
                    return refuse("render-graph-css-depth-or-decode");
                }
                auto sheet = plan(text, path, true);
                if (!sheet) return std::unexpected(sheet.error());
                const Json* planCSS = member(*sheet, "planCSS");
                const Json* resources = member(*sheet, "resources");
                if (!planCSS || !planCSS->is_string() || !arrayOfObjects(resources))
                    return refuse("render-graph-css-schema");
                indexes_[key] = nodes_.size();
                nodes_.push_back({key, "stylesheet", "text/css", bytes, platform::sha256Hex(bytes),
                                  claim, planCSS->get<std::string>()});
                visiting_.insert(key);
                auto h = walk(path, *resources, depth + 1);
                visiting_.erase(key);
                if (!h) return std::unexpected(h.error());
                heights_[key] = *h;
                deepest_ = std::max(deepest_, depth + 1 + *h);
                height = std::max(height, *h + 1);
            } else {
                auto validated =
                    Render::AuthoredRenderGraphBuilder::validateRaster(bytes, mime, limits_);
                if (!validated) return std::unexpected(validated.error());
                indexes_[key] = nodes_.size();
                nodes_.push_back({key, "image", *validated, bytes, platform::sha256Hex(bytes),
                                  claim, std::nullopt});
            }
        }
        return height;
    }

    std::string deckPath_;
    std::uint64_t device_, inode_;
    Limits limits_;
    std::vector<Render::AuthoredRenderGraphNode> nodes_;
    std::vector<Render::AuthoredRenderGraphEdge> edges_;
    std::map<std::string, std::size_t> indexes_;
    std::set<std::string> visiting_;
    std::map<std::string, std::int64_t> heights_;
    std::int64_t rawBytes_ = 0, plannedBytes_ = 0, deepest_ = 0, captures_ = 0;
    std::shared_ptr<platform::JsContext> context_;
};

}  // namespace

Render::RenderResult<std::shared_ptr<platform::JsContext>> FileStore::makeAuthoredRenderKernel(
    platform::ByteView runtimeBytes) {
    return makeAuthoredRenderKernel(runtimeBytes, RuntimeDigests::kRuntimeSHA256,
                                    RuntimeDigests::kKernelSHA256);
}

Render::RenderResult<std::shared_ptr<platform::JsContext>> FileStore::makeAuthoredRenderKernel(
    platform::ByteView runtimeBytes, const std::string& expectedRuntimeSHA256,
    const std::string& expectedKernelSHA256) {
    const std::string text = platform::toString(runtimeBytes);
    if (!platform::Text::isValidUtf8(text) ||
        platform::sha256Hex(runtimeBytes) != expectedRuntimeSHA256) {
        return refuse("render-graph-runtime-untrusted");
    }
    const auto start = text.find(kKernelStart), end = text.find(kKernelEnd);
    if (start == std::string::npos || end == std::string::npos ||
        text.rfind(kKernelStart) != start || text.rfind(kKernelEnd) != end || start >= end) {
        return refuse("render-graph-kernel-boundary");
    }
    const std::string kernel = text.substr(start, end - start) + "\n})(globalThis);\n";
    if (platform::sha256Hex(platform::asBytes(kernel)) != expectedKernelSHA256)
        return refuse("render-graph-kernel-unavailable");
    auto context = std::make_shared<platform::JsContext>();
    if (!context->evaluate(kernel)) return refuse("render-graph-kernel-invalid");
    auto abi = context->evaluate(
        "Dudodozo.renderPolicyABI.version===1 && "
        "Dudodozo.renderPolicyABI.output==='uncaptured-plan' && "
        "Dudodozo.planPassiveRender.length===2 && Dudodozo.planPassiveCSS.length===2");
    if (!abi || !abi->isBoolean() || !abi->toBoolean())
        return refuse("render-graph-kernel-invalid");
    return context;
}

Render::RenderResult<Render::AuthoredRenderResourceGraph>
FileStore::captureAuthoredRenderResourceGraph(const std::string& deckPath,
                                              const std::string& sourceRelativePath,
                                              const std::string& expectedSourceSHA256,
                                              const std::string& runtimeRelativePath,
                                              std::uint64_t rootDevice, std::uint64_t rootInode,
                                              const Limits& limits) {
    const std::string source = lowered(sourceRelativePath);
    if (!limits.admitted() || !isAuthoredRenderCapturePath(sourceRelativePath) ||
        !source.ends_with(".html") || !lowercaseDigest(expectedSourceSHA256) ||
        !isAuthoredRenderCapturePath(runtimeRelativePath) ||
        sourceRelativePath == runtimeRelativePath) {
        return refuse("render-graph-input");
    }
    try {
        return Builder(deckPath, rootDevice, rootInode, limits)
            .build(sourceRelativePath, expectedSourceSHA256, runtimeRelativePath);
    } catch (const std::exception&) {
        return refuse("render-graph-uncertain");
    }
}

}  // namespace dudodozo
