#include "platform/JsContext.h"

#include <jsc/jsc.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace dudodozo::platform {
namespace {

using Json = nlohmann::json;

struct Capture;

// Per-context state, owned by the JSCContext itself (as object data) so that it lives exactly
// as long as the engine context, which values and host functions may keep beyond the JsContext.
struct ContextState {
    std::thread::id owner = std::this_thread::get_id();
    std::optional<JsException> last;
    Capture* innermost = nullptr;
};

// One JavaScriptCore call in progress. The exception handler reports into the innermost open
// capture, so that an exception raised and handled inside a host function (a nested call, an
// argument conversion) is never taken for a failure of the call around it.
struct Capture {
    explicit Capture(ContextState& state) : state(state), outer(state.innermost) {
        state.innermost = this;
    }
    ~Capture() { state.innermost = outer; }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool threw() const { return exception.has_value(); }
    std::unexpected<Error> failure(const std::string& prefix = "") const {
        return fail(Error::other(prefix + exception->describe()));
    }

    ContextState& state;
    Capture* outer;
    std::optional<JsException> exception;
};

constexpr char kStateKey[] = "dudodozo-js-context-state";

ContextState& stateOf(JSCContext* context) {
    auto* state = static_cast<ContextState*>(g_object_get_data(G_OBJECT(context), kStateKey));
    assert(state != nullptr);
    // Checked in every build: using a context off its thread corrupts the engine silently.
    if (state->owner != std::this_thread::get_id()) {
        std::fprintf(stderr, "corvantis: JavaScript context used off its thread\n");
        std::abort();
    }
    return *state;
}

ContextState& stateOf(JSCValue* value) {
    return stateOf(jsc_value_get_context(value));
}

JSCValue* onThread(JSCValue* value) {
    stateOf(value);
    return value;
}

std::string takeText(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void onException(JSCContext*, JSCException* exception, gpointer data) {
    auto& state = *static_cast<ContextState*>(data);
    JsException e;
    e.text = takeText(jsc_exception_to_string(exception));
    if (const char* name = jsc_exception_get_name(exception)) e.name = name;
    if (const char* message = jsc_exception_get_message(exception)) e.message = message;
    if (const char* uri = jsc_exception_get_source_uri(exception)) e.sourceUri = uri;
    e.line = jsc_exception_get_line_number(exception);
    e.column = jsc_exception_get_column_number(exception);
    if (state.innermost) state.innermost->exception = e;
    state.last = std::move(e);
}

const char* kindOf(JSCValue* value) {
    if (jsc_value_is_undefined(value)) return "undefined";
    if (jsc_value_is_function(value)) return "a function";
    return "the value";
}

// The JSON form of a value, read inside the caller's capture.
Result<Json> toJSONIn(Capture& capture, JSCValue* value) {
    std::string text = takeText(jsc_value_to_json(value, 0));
    if (capture.threw()) return capture.failure();
    if (text.empty()) return fail(Error::other(std::string(kindOf(value)) + " has no JSON form"));
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        // The engine writes lone surrogate halves as \uD800-style escapes, which are not Unicode.
        return fail(Error::other(std::string("value is not valid JSON: ") + e.what()));
    }
}

// A new value from JSON, made inside the caller's capture; transfer full.
Result<JSCValue*> fromJSONIn(Capture& capture, JSCContext* context, const Json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(Error::other(std::string("cannot write JSON: ") + e.what()));
    }
    JSCValue* made = jsc_value_new_from_json(context, text.c_str());
    if (capture.threw() || made == nullptr) {
        if (made) g_object_unref(made);
        return capture.threw() ? capture.failure() : fail(Error::other("JSON not accepted"));
    }
    return made;
}

struct HostClosure {
    JsHostFunction function;
};

JSCValue* callHostFunctionOrThrow(GPtrArray* args, HostClosure& closure) {
    JSCContext* context = jsc_context_get_current();
    ContextState& state = stateOf(context);
    std::vector<Json> jsonArgs;
    jsonArgs.reserve(args->len);
    for (guint i = 0; i < args->len; ++i) {
        auto* arg = static_cast<JSCValue*>(g_ptr_array_index(args, i));
        if (jsc_value_is_undefined(arg)) {
            jsonArgs.emplace_back(nullptr);
            continue;
        }
        Capture capture(state);
        auto json = toJSONIn(capture, arg);
        if (!json) {
            std::string message = "argument " + std::to_string(i + 1) + ": " + json.error().message;
            jsc_context_throw_with_name(context, "TypeError", message.c_str());
            return nullptr;
        }
        jsonArgs.push_back(std::move(*json));
    }
    Result<Json> answer = closure.function(jsonArgs);
    if (!answer) {
        jsc_context_throw(context, answer.error().message.c_str());
        return nullptr;
    }
    Capture capture(state);
    auto value = fromJSONIn(capture, context, *answer);
    if (!value) {
        jsc_context_throw(context, value.error().message.c_str());
        return nullptr;
    }
    return *value;
}

// Called by the engine; no C++ exception may cross back into it.
JSCValue* callHostFunction(GPtrArray* args, gpointer data) {
    JSCContext* context = jsc_context_get_current();
    try {
        return callHostFunctionOrThrow(args, *static_cast<HostClosure*>(data));
    } catch (const std::exception& e) {
        jsc_context_throw(context, e.what());
    } catch (...) {
        jsc_context_throw(context, "host function failed");
    }
    return nullptr;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        names.emplace_back(path.substr(start, dot - start));
        if (names.back().empty()) return {};
        if (dot == std::string_view::npos) return names;
        start = dot + 1;
    }
}

}  // namespace

std::string JsException::describe() const {
    std::string where;
    if (line > 0) {
        where = (sourceUri.empty() ? "<anonymous>" : sourceUri) + ":" + std::to_string(line);
        if (column > 0) where += ":" + std::to_string(column);
    } else {
        where = sourceUri;
    }
    const std::string& what = text.empty() ? "exception without a text form" : text;
    return where.empty() ? what : where + ": " + what;
}

// --- JsValue ---

JsValue::JsValue(const JsValue& other) : value_(other.value_) {
    assert(value_ != nullptr);
    stateOf(value_);
    g_object_ref(value_);
}

JsValue& JsValue::operator=(const JsValue& other) {
    if (this != &other) {
        JsValue copy(other);
        std::swap(value_, copy.value_);
    }
    return *this;
}

JsValue::JsValue(JsValue&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

JsValue& JsValue::operator=(JsValue&& other) noexcept {
    if (this != &other) {
        JsValue dropped(std::move(*this));
        value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
}

JsValue::~JsValue() {
    if (value_ == nullptr) return;
    stateOf(value_);
    g_object_unref(value_);
}

bool JsValue::isUndefined() const {
    return jsc_value_is_undefined(onThread(value_));
}
bool JsValue::isNull() const {
    return jsc_value_is_null(onThread(value_));
}
bool JsValue::isBoolean() const {
    return jsc_value_is_boolean(onThread(value_));
}
bool JsValue::isNumber() const {
    return jsc_value_is_number(onThread(value_));
}
bool JsValue::isString() const {
    return jsc_value_is_string(onThread(value_));
}
bool JsValue::isArray() const {
    return jsc_value_is_array(onThread(value_));
}
bool JsValue::isObject() const {
    return jsc_value_is_object(onThread(value_));
}
bool JsValue::isFunction() const {
    return jsc_value_is_function(onThread(value_));
}
bool JsValue::toBoolean() const {
    return jsc_value_to_boolean(onThread(value_));
}

Result<std::string> JsValue::toString() const {
    Capture capture(stateOf(value_));
    // As bytes with their length: the NUL-terminated form would cut the text at a U+0000.
    GBytes* bytes = jsc_value_to_string_as_bytes(value_);
    if (capture.threw() || bytes == nullptr) {
        if (bytes) g_bytes_unref(bytes);
        return capture.threw() ? capture.failure() : fail(Error::other("value has no string form"));
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

Result<JsValue::Json> JsValue::toJSON() const {
    Capture capture(stateOf(value_));
    return toJSONIn(capture, value_);
}

Result<JsValue> JsValue::property(const std::string& name) const {
    Capture capture(stateOf(value_));
    if (!jsc_value_is_object(value_)) {
        return fail(Error::other("cannot read " + name + " of a value that is not an object"));
    }
    JsValue found(jsc_value_object_get_property(value_, name.c_str()));
    if (capture.threw()) return capture.failure();
    return found;
}

Result<void> JsValue::setProperty(const std::string& name, const JsValue& value) const {
    Capture capture(stateOf(value_));
    if (!jsc_value_is_object(value_)) {
        return fail(Error::other("cannot set " + name + " on a value that is not an object"));
    }
    assert(jsc_value_get_context(value.value_) == jsc_value_get_context(value_));
    jsc_value_object_set_property(value_, name.c_str(), value.value_);
    if (capture.threw()) return capture.failure();
    return {};
}

Result<JsValue> JsValue::call(const std::vector<JsValue>& args) const {
    Capture capture(stateOf(value_));
    if (!jsc_value_is_function(value_)) return fail(Error::other("value is not a function"));
    std::vector<JSCValue*> argv;
    argv.reserve(args.size());
    for (const JsValue& arg : args) {
        assert(jsc_value_get_context(arg.value_) == jsc_value_get_context(value_));
        argv.push_back(arg.value_);
    }
    JsValue result(jsc_value_function_callv(value_, argv.size(), argv.data()));
    if (capture.threw()) return capture.failure();
    return result;
}

// --- JsContext ---

void JsContext::prepareEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The web processes WebKit starts later read their engine options from the environment
        // they inherit, and the pages run the same runtime: they need the interpreter too.
        setenv("JSC_useRegExpJIT", "false", 1);
        // Already off (set earlier, or through JSC_useRegExpJIT): nothing to set, which is also
        // the only safe course once a virtual machine exists.
        gboolean compiled = TRUE;
        if (jsc_options_get_boolean("useRegExpJIT", &compiled) && !compiled) return;
        jsc_options_set_boolean("useRegExpJIT", FALSE);
    });
}

JsContext::JsContext() : context_((prepareEngine(), jsc_context_new())) {
    auto* state = new ContextState();
    g_object_set_data_full(G_OBJECT(context_), kStateKey, state,
                           [](gpointer p) { delete static_cast<ContextState*>(p); });
    // No destroy notify: the state is object data, which the engine context frees after it has
    // dropped its handlers.
    jsc_context_push_exception_handler(context_, onException, state, nullptr);
}

JsContext::~JsContext() {
    if (context_ == nullptr) return;
    stateOf(context_);
    g_object_unref(context_);
}

JsContext::JsContext(JsContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

JsContext& JsContext::operator=(JsContext&& other) noexcept {
    if (this != &other) {
        JsContext dropped(std::move(*this));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

Result<JsValue> JsContext::evaluate(std::string_view script, const std::string& sourceUri,
                                    unsigned firstLine) {
    assert(firstLine >= 1);
    Capture capture(stateOf(context_));
    JsValue result(jsc_context_evaluate_with_source_uri(
        context_, script.empty() ? "" : script.data(), static_cast<gssize>(script.size()),
        sourceUri.empty() ? nullptr : sourceUri.c_str(), firstLine));
    if (capture.threw()) return capture.failure();
    return result;
}

Result<JsValue> JsContext::global(const std::string& name) {
    Capture capture(stateOf(context_));
    JsValue found(jsc_context_get_value(context_, name.c_str()));
    if (capture.threw()) return capture.failure();
    return found;
}

Result<void> JsContext::setGlobal(const std::string& name, const Json& value) {
    auto made = fromJSON(value);
    if (!made) return fail(made.error());
    return setGlobal(name, *made);
}

Result<void> JsContext::setGlobal(const std::string& name, const JsValue& value) {
    Capture capture(stateOf(context_));
    assert(jsc_value_get_context(value.value_) == context_);
    jsc_context_set_value(context_, name.c_str(), value.value_);
    if (capture.threw()) return capture.failure();
    return {};
}

Result<JsValue> JsContext::fromJSON(const Json& value) {
    Capture capture(stateOf(context_));
    auto made = fromJSONIn(capture, context_, value);
    if (!made) return fail(made.error());
    return JsValue(*made);
}

JsValue JsContext::makeFunction(const std::string& name, JsHostFunction function) {
    stateOf(context_);
    auto* closure = new HostClosure{std::move(function)};
    return JsValue(jsc_value_new_function_variadic(
        context_, name.c_str(), G_CALLBACK(callHostFunction), closure,
        [](gpointer p) { delete static_cast<HostClosure*>(p); }, JSC_TYPE_VALUE));
}

Result<JsValue> JsContext::call(std::string_view path, const std::vector<Json>& args) {
    std::vector<std::string> names = splitPath(path);
    std::string where = "call " + std::string(path);
    if (names.empty()) return fail(Error::other(where + ": malformed path"));
    ContextState& state = stateOf(context_);

    Capture capture(state);
    JsValue holder(jsc_context_get_global_object(context_));
    std::string walked;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        JsValue next(jsc_value_object_get_property(holder.value_, names[i].c_str()));
        if (capture.threw()) return capture.failure(where + ": ");
        walked += (i ? "." : "") + names[i];
        if (!jsc_value_is_object(next.value_)) {
            return fail(Error::other(where + ": " + walked + " is not an object"));
        }
        holder = std::move(next);
    }
    const std::string& method = names.back();
    JsValue function(jsc_value_object_get_property(holder.value_, method.c_str()));
    if (capture.threw()) return capture.failure(where + ": ");
    if (!jsc_value_is_function(function.value_)) {
        return fail(Error::other(where + ": not a function"));
    }

    std::vector<JsValue> held;
    std::vector<JSCValue*> argv;
    held.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto made = fromJSONIn(capture, context_, args[i]);
        if (!made) {
            return fail(Error::other(where + ": argument " + std::to_string(i + 1) + ": " +
                                     made.error().message));
        }
        held.push_back(JsValue(*made));
        argv.push_back(*made);
    }
    // Invoked as a method, so that `this` is the object holding the function (the engine's GLib
    // API has no call with an explicit `this`).
    JsValue result(
        jsc_value_object_invoke_methodv(holder.value_, method.c_str(), argv.size(), argv.data()));
    if (capture.threw()) return capture.failure(where + ": ");
    return result;
}

Result<JsContext::Json> JsContext::callJSON(std::string_view path, const std::vector<Json>& args) {
    auto result = call(path, args);
    if (!result) return fail(result.error());
    auto json = result->toJSON();
    if (!json) {
        return fail(
            Error::other("call " + std::string(path) + ": result: " + json.error().message));
    }
    return json;
}

std::optional<JsException> JsContext::lastException() const {
    return stateOf(context_).last;
}

void JsContext::clearException() {
    stateOf(context_).last.reset();
}

}  // namespace dudodozo::platform
