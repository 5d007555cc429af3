// The authored render materializer: a captured graph becomes one self-contained, inert document,
// every reference bound to a data URI by the runtime kernel and every answer of the kernel checked.
#include <map>
#include <set>

#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "store/source/FileStoreAuthoredRender.h"

namespace dudodozo {

namespace Render = FileStore;
using Failure = Render::AuthoredRenderGraphFailure;
using platform::Json;

namespace {

std::unexpected<Failure> refuse(const char* code) {
    return std::unexpected(Failure::refused(code));
}

class Materializer {
  public:
    Materializer(const Render::AuthoredRenderResourceGraph& graph, std::int64_t maximum)
        : graph_(graph), maximum_(maximum) {}

    Render::RenderResult<Render::AuthoredMaterializedRender> build() {
        for (const auto& node : graph_.nodes) {
            if (auto seen = nodes_.find(node.key);
                seen != nodes_.end() && !(*seen->second == node)) {
                return refuse("render-materialize-node");
            }
            const bool picture = node.kind == "image" &&
                                 (node.mime == "image/png" || node.mime == "image/jpeg") &&
                                 !node.plannedCSS;
            const bool stylesheet = node.kind == "stylesheet" && node.mime == "text/css" &&
                                    node.plannedCSS && node.claim;
            if (platform::sha256Hex(node.bytes) != node.sha256 || (!picture && !stylesheet))
                return refuse("render-materialize-node");
            nodes_[node.key] = &node;
        }
        auto kernel = Render::makeAuthoredRenderKernel(graph_.runtimeBytes);
        if (!kernel) return std::unexpected(kernel.error());
        context_ = *kernel;
        auto abi = context_->evaluate(
            "Dudodozo.renderMaterializationABI.version===1 && "
            "Dudodozo.renderMaterializationABI.output==='materialized-inert' && "
            "Dudodozo.renderMaterializationABI.browserReady===false && "
            "Dudodozo.materializePassiveRender.length===4 && "
            "Dudodozo.materializePassiveCSS.length===4");
        if (!abi || !abi->isBoolean() || !abi->toBoolean())
            return refuse("render-materialize-kernel");
        const std::string& owner = graph_.sourceClaim.relativePath;
        auto rows = bindings(owner, 0);
        if (!rows) return std::unexpected(rows.error());
        if (cache_.size() != nodes_.size()) return refuse("render-materialize-unreachable");
        auto html = body(graph_.plannedHTML, owner, *rows, false);
        if (!html) return std::unexpected(html.error());
        if (static_cast<std::int64_t>(html->size()) > maximum_ - cachedBytes_) {
            return refuse("render-materialize-aggregate-limit");
        }
        Render::AuthoredMaterializedRender render;
        render.sha256 = platform::sha256Hex(platform::asBytes(*html));
        render.htmlUTF8Bytes = static_cast<std::int64_t>(html->size());
        render.html = std::move(*html);
        render.sourceClaim = graph_.sourceClaim;
        render.runtimeClaim = graph_.runtimeClaim;
        render.planSHA256 = graph_.planSHA256;
        render.slideIDs = graph_.slideIDs;
        render.pageKind = graph_.pageKind;
        render.pageCount = graph_.pageCount;
        render.materializedResourceBytes = cachedBytes_;
        return render;
    }

  private:
    Render::RenderResult<Json> bindings(const std::string& owner, std::int64_t depth) {
        Json rows = Json::array();
        std::int64_t k = 0, total = 0;
        for (const auto& edge : graph_.edges) {
            if (edge.ownerPath != owner) continue;
            auto node = nodes_.find(edge.nodeKey);
            if (edge.tokenID != "r" + std::to_string(k) || node == nodes_.end())
                return refuse("render-materialize-edge");
            ++k;
            const auto& n = *node->second;
            const bool stylesheet = n.kind == "stylesheet";
            const std::int64_t childDepth = stylesheet ? depth + 1 : depth;
            if (visiting_.contains(n.key) ||
                (stylesheet && childDepth > graph_.limits.importDepth)) {
                return refuse("render-materialize-cycle-or-depth");
            }
            std::string uri;
            if (auto cached = cache_.find(n.key); cached != cache_.end()) {
                uri = cached->second;
            } else {
                visiting_.insert(n.key);
                auto made = dataURI(n, childDepth);
                visiting_.erase(n.key);
                if (!made) return std::unexpected(made.error());
                uri = *made;
            }
            total +=
                static_cast<std::int64_t>(uri.size() + edge.fragment.size() + edge.tokenID.size());
            if (total > maximum_) return refuse("render-materialize-binding-limit");
            rows.push_back({{"id", edge.tokenID},
                            {"kind", n.kind},
                            {"fragment", edge.fragment},
                            {"uri", uri}});
        }
        return rows;
    }

    Render::RenderResult<std::string> dataURI(const Render::AuthoredRenderGraphNode& n,
                                              std::int64_t childDepth) {
        std::string prefix;
        platform::Bytes payload;
        if (n.kind == "stylesheet") {
            if (!n.claim || !n.plannedCSS) return refuse("render-materialize-stylesheet");
            auto rows = bindings(n.claim->relativePath, childDepth);
            if (!rows) return std::unexpected(rows.error());
            auto css = body(*n.plannedCSS, n.claim->relativePath, *rows, true);
            if (!css) return std::unexpected(css.error());
            prefix = "data:text/css;charset=utf-8;base64,";
            payload = platform::toBytes(*css);
        } else {
            prefix = "data:" + n.mime + ";base64,";
            payload = n.bytes;
        }
        const std::int64_t encoded =
            static_cast<std::int64_t>(platform::base64::encodedLength(payload.size()));
        const std::int64_t left = maximum_ - cachedBytes_;
        if (left < static_cast<std::int64_t>(prefix.size()) ||
            left < static_cast<std::int64_t>(prefix.size()) + encoded) {
            return refuse("render-materialize-resource-limit");
        }
        std::string uri = prefix + platform::base64::encode(payload);
        if (static_cast<std::int64_t>(uri.size()) !=
            static_cast<std::int64_t>(prefix.size()) + encoded) {
            return refuse("render-materialize-encoding");
        }
        cachedBytes_ += static_cast<std::int64_t>(uri.size());
        cache_[n.key] = uri;
        return uri;
    }

    Render::RenderResult<std::string> body(const std::string& text, const std::string& owner,
                                           const Json& rows, bool css) {
        if (!context_) return refuse("render-materialize-kernel-missing");
        if (static_cast<std::int64_t>(text.size()) > maximum_)
            return refuse("render-materialize-input-limit");
        std::int64_t sum = static_cast<std::int64_t>(text.size());
        std::vector<std::string> ids;
        for (const auto& row : rows) {
            auto uri = platform::stringMember(row, "uri");
            auto fragment = platform::stringMember(row, "fragment");
            auto id = platform::stringMember(row, "id");
            if (!uri || !fragment || !id) return refuse("render-materialize-binding");
            sum += static_cast<std::int64_t>(uri->size() + fragment->size() + id->size());
            ids.push_back(*id);
        }
        if (sum > maximum_) return refuse("render-materialize-input-limit");
        const std::int64_t L = maximum_ - cachedBytes_;
        platform::JsContext& context = *context_;
        context.clearException();
        const bool set = context.setGlobal("__dudodozoMaterializeText", Json(text)) &&
                         context.setGlobal("__dudodozoMaterializeOwner", Json(owner)) &&
                         context.setGlobal("__dudodozoMaterializeRows", rows) &&
                         context.setGlobal("__dudodozoMaterializeLimit", Json(L));
        auto result =
            set ? context.evaluate(css ? "JSON.stringify(Dudodozo.materializePassiveCSS(__"
                                         "dudodozoMaterializeText,"
                                         "__dudodozoMaterializeOwner,__dudodozoMaterializeRows,__"
                                         "dudodozoMaterializeLimit))"
                                       : "JSON.stringify(Dudodozo.materializePassiveRender(__"
                                         "dudodozoMaterializeText,"
                                         "__dudodozoMaterializeOwner,__dudodozoMaterializeRows,__"
                                         "dudodozoMaterializeLimit))")
                : platform::Result<platform::JsValue>(
                      platform::fail(platform::Error::other("inputs")));
        for (const char* name : {"__dudodozoMaterializeText", "__dudodozoMaterializeOwner",
                                 "__dudodozoMaterializeRows", "__dudodozoMaterializeLimit"}) {
            (void)context.setGlobal(name, Json(nullptr));
        }
        const char* key = css ? "materializedCSS" : "materializedHTML";
        if (!result || !result->isString() || context.lastException())
            return refuse("render-materialize-result-or-limit");
        auto textResult = result->toString();
        if (!textResult || static_cast<std::int64_t>(textResult->size()) > 6 * L + 65536) {
            return refuse("render-materialize-result-or-limit");
        }
        auto object = platform::parseJson(*textResult);
        if (!object || !object->is_object() || object->size() != 5)
            return refuse("render-materialize-result-or-limit");
        for (const char* k :
             {"materializationVersion", "usedIDs", "browserReady", "requiresCSP", key}) {
            if (!object->contains(k)) return refuse("render-materialize-result-or-limit");
        }
        const Json& version = object->at("materializationVersion");
        const Json& used = object->at("usedIDs");
        const Json& output = object->at(key);
        bool ok = version.is_number() && !version.is_boolean() && version == 1 &&
                  object->at("browserReady") == false && object->at("browserReady").is_boolean() &&
                  object->at("requiresCSP").is_boolean() && object->at("requiresCSP") == true &&
                  used.is_array() && used.size() == ids.size() && output.is_string() &&
                  static_cast<std::int64_t>(output.get_ref<const std::string&>().size()) <= L;
        for (std::size_t i = 0; ok && i < ids.size(); ++i)
            ok = used[i].is_string() && used[i] == ids[i];
        if (!ok) return refuse("render-materialize-result-or-limit");
        return output.get<std::string>();
    }

    const Render::AuthoredRenderResourceGraph& graph_;
    std::int64_t maximum_;
    std::map<std::string, const Render::AuthoredRenderGraphNode*> nodes_;
    std::map<std::string, std::string> cache_;
    std::set<std::string> visiting_;
    std::int64_t cachedBytes_ = 0;
    std::shared_ptr<platform::JsContext> context_;
};

}  // namespace

Render::RenderResult<Render::AuthoredMaterializedRender>
FileStore::materializeAuthoredRenderResourceGraph(
    const AuthoredRenderResourceGraph& graph,
    std::optional<std::int64_t> maximumMaterializedBytes) {
    const std::int64_t cap = maximumMaterializedBytes.value_or(graph.limits.plannedBytes);
    if (!graph.limits.admitted() || cap < 0 || cap > graph.limits.plannedBytes ||
        static_cast<std::int64_t>(graph.nodes.size()) > graph.limits.nodes ||
        static_cast<std::int64_t>(graph.edges.size()) > graph.limits.edges ||
        graph.maximumImportDepth > graph.limits.importDepth ||
        platform::sha256Hex(graph.runtimeBytes) != graph.runtimeClaim.sha256 ||
        platform::sha256Hex(graph.sourceBytes) != graph.sourceClaim.sha256) {
        return refuse("render-materialize-input");
    }
    try {
        return Materializer(graph, cap).build();
    } catch (const std::exception&) {
        return refuse("render-materialize-uncertain");
    }
}

}  // namespace dudodozo
