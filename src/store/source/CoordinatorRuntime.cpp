#include "store/source/CoordinatorRuntime.h"

#include <cstdio>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Fs.h"
#include "platform/Json.h"
#include "platform/PathText.h"
#include "platform/Text.h"

namespace dudodozo::CoordinatorCore {
namespace fs = platform::fs;
using platform::Error;
using platform::JsContext;
using platform::Json;

namespace {

constexpr std::string_view kPureBegin = "/* DUDODOZO-PURE-BEGIN";
constexpr std::string_view kPureEnd = "/* DUDODOZO-PURE-END */";

std::string systemText(const Error& error, const std::string& what) {
    return Error::fromErrno(error.code, what).message;
}

std::string octalTypeBits(std::uint32_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%o", static_cast<unsigned>(mode & 0170000));
    return buffer;
}

bool sameNode(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Every global present right after the pure block was loaded; later globals are inputs of
// earlier operations and are deleted before a cached context is reused.
constexpr const char* kSnapshotGlobals =
    "globalThis.__dudodozoRuntimeGlobals = "
    "Object.getOwnPropertyNames(globalThis).concat(['__dudodozoRuntimeGlobals']);";
constexpr const char* kRestoreGlobals =
    "(function(){var keep=Object.create(null);__dudodozoRuntimeGlobals.forEach(function(n){"
    "keep[n]=true;});Object.getOwnPropertyNames(globalThis).forEach(function(n){if(!keep[n]){"
    "try{delete globalThis[n];}catch(e){}}});})();";

constexpr const char* kCheckABI =
    "(function(){var want=JSON.parse(__EXPECTED_ABI__),got=Dudodozo[__EXPECTED_ABI_NAME__];"
    "if(!got||got.version!==want.version||!got.functions)return 'manifest';"
    "if(Object.keys(got.functions).sort().join(',')!==Object.keys(want.functions).sort().join(','))"
    "return 'manifest:function-set';"
    "var names=Object.keys(want.functions);for(var i=0;i<names.length;i++){var n=names[i],"
    "arity=want.functions[n];if(got.functions[n]!==arity)return 'manifest:'+n;"
    "if(typeof Dudodozo[n]!=='function'||Dudodozo[n].length!==arity)return 'function:'+n;}"
    "return '';})()";

thread_local ThreadRuntimeContextCache* currentCache = nullptr;

std::optional<std::string> runtimeFileFailure(const RawRuntimeMaterial& file) {
    switch (file.state.kind) {
        case RawFileState::Kind::regular:
            return std::nullopt;
        case RawFileState::Kind::missing:
            return "cannot read " + file.path + ": missing";
        case RawFileState::Kind::nonregular:
            return "cannot read " + file.path + ": runtime is not a regular file";
        case RawFileState::Kind::uncertain:
            return file.state.text;
    }
    return "cannot read " + file.path;
}

}  // namespace

RawFileState rawFileState(const std::string& path) {
    auto before = fs::statAt(AT_FDCWD, path);
    if (!before) {
        if (before.error().code == ENOENT) return RawFileState::missing();
        return RawFileState::uncertain(systemText(before.error(), "cannot inspect " + path));
    }
    if (!before->isRegular()) return RawFileState::nonregular(octalTypeBits(before->mode));

    // O_NONBLOCK: a FIFO swapped in after the check above must not hold the reader.
    auto fd = fs::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return RawFileState::uncertain(systemText(fd.error(), "cannot open " + path));
    auto opened = fs::fstat(fd->get());
    if (!opened || !opened->isRegular() || !sameNode(*opened, *before)) {
        return RawFileState::uncertain(path + " changed while it was inspected");
    }
    auto bytes = fs::readAll(fd->get());
    if (!bytes) return RawFileState::uncertain(systemText(bytes.error(), "cannot read " + path));
    auto after = fs::fstat(fd->get());
    auto again = fs::statAt(AT_FDCWD, path);
    if (!after || !again || !sameNode(*after, *opened) || !sameNode(*again, *opened) ||
        !again->isRegular() || after->size != opened->size || after->modified != opened->modified ||
        after->changed != opened->changed) {
        return RawFileState::uncertain(path + " changed while it was read");
    }
    return RawFileState::regular(std::move(*bytes));
}

const AbiTable& requiredABI() {
    static const AbiTable table = {
        {"tokenOf", 1},        {"tokensOf", 1},
        {"sectionsOf", 1},     {"applyEdit", 4},
        {"insertSlide", 5},    {"applyNote", 6},
        {"noteBlockOf", 2},    {"removeNoteBlock", 3},
        {"applyState", 2},     {"applyAgentMutation", 2},
        {"renumber", 1},       {"reorderNotes", 2},
        {"parseNotes", 2},     {"notesJS", 4},
        {"buildPresented", 2},
    };
    return table;
}

const AbiTable& requiredExportABI() {
    static const AbiTable table = {{"buildRenderProjection", 1}, {"buildHandout", 2}};
    return table;
}

std::expected<LoadedRuntime, std::string> loadRawContext(platform::ByteView runtimeData,
                                                         const std::string& path) {
    std::string source = platform::toString(runtimeData);
    if (!platform::Text::isValidUtf8(source)) {
        return std::unexpected("cannot read " + path + ": runtime is not UTF-8");
    }
    const std::size_t begin = source.find(kPureBegin);
    const std::size_t end = source.find(kPureEnd);
    if (begin == std::string::npos || end == std::string::npos || begin >= end) {
        return std::unexpected(std::string("pure block missing"));
    }
    auto context = std::make_shared<JsContext>();
    auto evaluated = context->evaluate(std::string_view(source).substr(begin, end - begin), path);
    if (!evaluated) {
        const auto exception = context->lastException();
        return std::unexpected("runtime eval: " +
                               (exception ? exception->text : evaluated.error().message));
    }
    offerPlatformSHA1(*context);
    return LoadedRuntime{std::move(context), path, std::move(source)};
}

void offerPlatformSHA1(JsContext& context) {
    auto function = context.makeFunction(
        "__hostSHA1Hex", [](const std::vector<Json>& args) -> platform::Result<Json> {
            if (args.empty() || !args[0].is_string()) {
                return platform::fail(Error::other("__hostSHA1Hex expects a string"));
            }
            const auto digest = platform::Sha1::digest(args[0].get_ref<const std::string&>());
            return Json(platform::hexEncode(digest));
        });
    auto dudodozo = context.global("Dudodozo");
    if (dudodozo && dudodozo->isObject()) (void)dudodozo->setProperty("__hostSHA1Hex", function);
}

std::optional<std::string> validateABI(JsContext& context, const std::string& manifest, int version,
                                       const AbiTable& functions) {
    Json want = {{"version", version}, {"functions", Json::object()}};
    for (const auto& [name, arity] : functions)
        want["functions"][name] = arity;
    auto text = platform::writeCanonicalJson(want);
    if (!text) return "ABI encoding failed";
    if (!context.setGlobal("__EXPECTED_ABI__", Json(*text)) ||
        !context.setGlobal("__EXPECTED_ABI_NAME__", Json(manifest))) {
        return "ABI encoding failed";
    }
    auto result = context.evaluate(kCheckABI);
    if (!result) return "ABI evaluation failed";
    auto reason = result->toString();
    if (!reason) return "ABI evaluation failed";
    if (reason->empty()) return std::nullopt;
    return "ABI mismatch " + *reason;
}

std::expected<std::shared_ptr<JsContext>, std::string> loadContext(platform::ByteView runtimeData,
                                                                   const std::string& path) {
    auto runtime = loadRawContext(runtimeData, path);
    if (!runtime) return std::unexpected(runtime.error());
    if (auto mismatch = validateABI(*runtime->context, "coordinatorABI", 1, requiredABI())) {
        return std::unexpected(*mismatch);
    }
    return std::move(runtime->context);
}

RawRuntimeMaterial selectedRawRuntime(const std::string& deckPath, const std::string& kitRoot) {
    RawRuntimeMaterial file{deckPath + "/deck-runtime.js", {}};
    file.state = rawFileState(file.path);
    if (file.state.kind == RawFileState::Kind::missing) {
        file.path = kitRoot + "/template/deck-runtime.js";
        file.state = rawFileState(file.path);
    }
    return file;
}

std::expected<LoadedRuntime, std::string> loadRawContext(const std::string& deckPath,
                                                         const std::string& kitRoot) {
    RawRuntimeMaterial file = selectedRawRuntime(deckPath, kitRoot);
    if (auto failure = runtimeFileFailure(file)) return std::unexpected(*failure);
    return loadRawContext(file.state.bytes, file.path);
}

std::expected<std::shared_ptr<JsContext>, std::string> loadContext(const std::string& deckPath,
                                                                   const std::string& kitRoot) {
    auto runtime = loadRawContext(deckPath, kitRoot);
    if (!runtime) return std::unexpected(runtime.error());
    if (auto mismatch = validateABI(*runtime->context, "coordinatorABI", 1, requiredABI())) {
        return std::unexpected(*mismatch);
    }
    return std::move(runtime->context);
}

std::expected<std::shared_ptr<JsContext>, std::string> loadExportContext(
    const std::string& deckPath, const std::string& kitRoot) {
    auto runtime = loadRawContext(deckPath, kitRoot);
    if (!runtime) return std::unexpected(runtime.error());
    if (auto mismatch = validateABI(*runtime->context, "exportABI", 1, requiredExportABI())) {
        return std::unexpected(*mismatch);
    }
    auto present = runtime->context->evaluate(
        "typeof Dudodozo.buildPresented === 'function' && Dudodozo.buildPresented.length === 2");
    if (!present || !present->isBoolean() || !present->toBoolean()) {
        return std::unexpected(std::string("export dependency buildPresented/2 is unavailable"));
    }
    return std::move(runtime->context);
}

ThreadRuntimeContextCache::ThreadRuntimeContextCache() {
    currentCache = this;
}

ThreadRuntimeContextCache::~ThreadRuntimeContextCache() {
    if (currentCache == this) currentCache = nullptr;
}

std::expected<std::shared_ptr<JsContext>, std::string> pureRuntimeContext(
    const std::string& deckPath, const std::string& kitRoot) {
    ThreadRuntimeContextCache* cache = currentCache;
    if (cache == nullptr) return loadContext(deckPath, kitRoot);
    RawRuntimeMaterial file = selectedRawRuntime(deckPath, kitRoot);
    if (file.state.kind != RawFileState::Kind::regular) return loadContext(deckPath, kitRoot);

    const std::string key =
        file.path + std::string(1, '\0') + platform::sha256Hex(file.state.bytes);
    if (auto found = cache->contexts_.find(key); found != cache->contexts_.end()) {
        JsContext& context = *found->second;
        if (context.evaluate(kRestoreGlobals)) {
            context.clearException();
            return found->second;
        }
        cache->contexts_.erase(found);
    }
    auto context = loadContext(file.state.bytes, file.path);
    if (!context) return context;
    if (!(*context)->evaluate(kSnapshotGlobals)) return context;
    cache->contexts_[key] = *context;
    return context;
}

bool safeRelativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{.backslash =
                                                  platform::PathRule::Backslash::separator};
    return kRule.accepts(path);
}

std::string SourceSidecarReadFailure::message() const {
    if (kind == Kind::encoding) {
        return "corvantis couldn't read \u201c" + name +
               "\u201d. Re-save that file as UTF-8, then try saving again.";
    }
    return "corvantis couldn't open \u201c" + name +
           "\u201d. Check that the file is available and readable, then try saving again.";
}

std::expected<std::optional<std::string>, SourceSidecarReadFailure> readSourceSidecar(
    const std::string& root, const std::string& name) {
    using Kind = SourceSidecarReadFailure::Kind;
    if (!safeRelativePath(name))
        return std::unexpected(SourceSidecarReadFailure{Kind::unreadable, name});
    const std::string path = root + "/" + name;
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status) {
        if (status.error().code == ENOENT) return std::optional<std::string>();
        return std::unexpected(SourceSidecarReadFailure{Kind::unreadable, name});
    }
    if (!status->isRegular())
        return std::unexpected(SourceSidecarReadFailure{Kind::unreadable, name});
    auto bytes = fs::readFile(path);
    if (!bytes) return std::unexpected(SourceSidecarReadFailure{Kind::unreadable, name});
    std::string text = platform::toString(*bytes);
    if (!platform::Text::isValidUtf8(text)) {
        return std::unexpected(SourceSidecarReadFailure{Kind::encoding, name});
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace dudodozo::CoordinatorCore
