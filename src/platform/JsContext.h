// JsContext: one JavaScript context (JavaScriptCore, through its GLib API) with its own virtual
// machine, plus JsValue, a counted handle to a value living in such a context.
//
// Thread safety: a context lives on the thread that created it. Every call on a JsContext, and
// on any JsValue taken from it (including copying and destroying the JsValue), must come from
// that thread; every build checks it and aborts on misuse. Contexts made on different threads are
// independent and may run at the same time.
//
// Exceptions: every uncaught JavaScript exception, whether a script throws it or it arises while
// reading a property, converting a value or calling a function, is caught by the context's
// handler. The failing call answers an Error whose message is JsException::describe() (source
// name, line and column when known, then the exception's text), and the context stays usable.
// The latest captured exception stays readable through lastException().
//
// Values cross the boundary as JSON (nlohmann::json) or as JsValue. JSON has no undefined: a
// value without a JSON form (undefined, a function, a symbol) fails to convert, so callers that
// must tell undefined from null read a JsValue. JavaScript numbers are doubles: integers beyond
// 2^53 lose precision on the way through, and a NaN or infinite double in a JSON argument
// arrives as null (nlohmann writes them so).
//
// Regular expressions run in the engine's interpreter, never its compiler: see prepareEngine().
//
// Resource limits: the GLib API offers neither an execution time limit nor a memory limit
// (the engine's own time limit is reachable only through private symbols), so none is applied.
// A script that never ends blocks its thread; code that runs scripts it does not trust runs
// them in a process it can end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

struct _JSCContext;
struct _JSCValue;

namespace dudodozo::platform {

// An uncaught JavaScript exception as the engine reported it.
struct JsException {
    // The exception's string form, as String(e) gives it: "TypeError: x is not a function", or
    // "42" after `throw 42`.
    std::string text;
    // The error's name and message ("TypeError", "x is not a function"); empty when the thrown
    // value is not an Error object.
    std::string name;
    std::string message;
    // The source name given to evaluate(); empty when none was given or the engine knows none.
    std::string sourceUri;
    // 1-based position of the throw; 0 when unknown (a syntax error carries no column).
    unsigned line = 0;
    unsigned column = 0;

    bool operator==(const JsException&) const = default;

    // "<source>:<line>:<column>: <text>", leaving out what is unknown; "<anonymous>" stands for a
    // missing source name when the line is known.
    std::string describe() const;
};

class JsContext;

// A counted reference to one JavaScript value. Copies share the value (each copy holds a
// reference); the value stays alive, and with it its context's engine, until the last handle
// goes, even after its JsContext is destroyed.
// REQUIRES (every member): the thread of the context the value came from; the handle has not
// been moved from.
class JsValue {
  public:
    using Json = nlohmann::json;

    JsValue(const JsValue& other);
    JsValue& operator=(const JsValue& other);
    JsValue(JsValue&& other) noexcept;
    JsValue& operator=(JsValue&& other) noexcept;
    ~JsValue();

    bool isUndefined() const;
    bool isNull() const;
    bool isBoolean() const;
    bool isNumber() const;
    bool isString() const;
    bool isArray() const;
    // True for every object, arrays and functions included.
    bool isObject() const;
    bool isFunction() const;

    // The value's truthiness, as `if (value)` decides it. Never fails.
    bool toBoolean() const;

    // On success answers String(value) as UTF-8, whole even when it holds U+0000. On failure (a
    // symbol; a toString that throws) answers the captured exception.
    Result<std::string> toString() const;

    // On success answers the value as JSON, as JSON.stringify sees it (toJSON methods run,
    // undefined members are left out). On failure answers an Error: the value has no JSON form
    // (undefined, a function, a symbol), holds a cycle or a BigInt, a toJSON threw, or a string
    // holds a lone surrogate half, which is not Unicode.
    Result<Json> toJSON() const;

    // On success answers the named property (undefined when absent). On failure answers an Error:
    // the value is not an object, or a getter threw.
    Result<JsValue> property(const std::string& name) const;

    // On success the named property of this object holds `value`. On failure answers an Error:
    // this is not an object, or a setter threw.
    // REQUIRES: `value` comes from the same context.
    Result<void> setProperty(const std::string& name, const JsValue& value) const;

    // Calls this function with `this` undefined. On success answers its result. On failure
    // answers an Error: this is not a function, or the call threw.
    // REQUIRES: the arguments come from the same context.
    Result<JsValue> call(const std::vector<JsValue>& args) const;

  private:
    friend class JsContext;
    // Adopts one reference to `value`.
    explicit JsValue(_JSCValue* value) : value_(value) {}

    _JSCValue* value_ = nullptr;
};

// A host function exposed to scripts. It receives the call's arguments as JSON (an undefined
// argument arrives as null; trailing arguments not passed are absent) and answers the result
// as JSON, or an Error, which the script receives as a thrown Error carrying its message.
// An argument without a JSON form makes the call throw before the function runs; a C++
// exception escaping the function is thrown to the script as an Error too.
using JsHostFunction =
    std::function<Result<nlohmann::json>(const std::vector<nlohmann::json>& args)>;

class JsContext {
  public:
    using Json = nlohmann::json;

    // Sets the engine's process-wide options: regular expressions are interpreted, because the
    // engine's regular expression compiler misreads a back reference followed by more pattern
    // under the `u` flag in text holding any character above U+00FF (`/(s)(?=\1>|$)/u` finds
    // nothing in "ss>\u2014"), which hid every slide of such a deck from the deck runtime.
    // Idempotent; every context calls it. The engine takes options only before it makes its
    // first virtual machine (setting one later crashes it), and a web view makes one of its own,
    // so a process that may show a web view calls this first, before anything else runs. It
    // also sets JSC_useRegExpJIT=false in the environment, which the web processes inherit.
    static void prepareEngine();

    // Makes a fresh context with its own virtual machine and exception handler, bound to the
    // calling thread. Never fails: the engine aborts when it cannot allocate.
    JsContext();
    ~JsContext();
    JsContext(const JsContext&) = delete;
    JsContext& operator=(const JsContext&) = delete;
    // Moving keeps the thread binding; the moved-from context may only be destroyed.
    JsContext(JsContext&& other) noexcept;
    JsContext& operator=(JsContext&& other) noexcept;

    // Evaluates `script` as a classic script; `sourceUri` and `firstLine` name it in exceptions.
    // On success answers the completion value (undefined for a script ending in a declaration).
    // On failure (a syntax error, an uncaught throw) answers the captured exception.
    // REQUIRES: firstLine >= 1.
    Result<JsValue> evaluate(std::string_view script, const std::string& sourceUri = "",
                             unsigned firstLine = 1);

    // On success answers the global property `name` (undefined when absent). On failure answers
    // an Error (a getter on the global object threw).
    Result<JsValue> global(const std::string& name);

    // On success the global property `name` holds `value`. On failure answers an Error (the
    // JSON cannot be written, e.g. a string that is not UTF-8; a setter threw).
    Result<void> setGlobal(const std::string& name, const Json& value);
    // REQUIRES: `value` comes from this context.
    Result<void> setGlobal(const std::string& name, const JsValue& value);

    // On success answers a new JavaScript value equal to `value`. On failure answers an Error:
    // a string that is not UTF-8.
    Result<JsValue> fromJSON(const Json& value);

    // Answers a new function object named `name` that runs `function` on this thread whenever a
    // script calls it. The function lives as long as the JavaScript function object does.
    JsValue makeFunction(const std::string& name, JsHostFunction function);

    // Calls the function at `path`, a dotted chain of property names from the global object
    // ("Dudodozo.sectionsOf"), as a method of the object holding it, with JSON arguments.
    // On success answers its result. On failure answers an Error: the path is malformed, a link
    // of it is not an object, its end is not a function, an argument cannot be written, or the
    // call threw.
    Result<JsValue> call(std::string_view path, const std::vector<Json>& args);
    // As call(), then the result as JSON; a result without a JSON form (undefined among them) is
    // a failure.
    Result<Json> callJSON(std::string_view path, const std::vector<Json>& args);

    // The latest uncaught exception since the context was made or last cleared, if any.
    std::optional<JsException> lastException() const;
    void clearException();

  private:
    _JSCContext* context_ = nullptr;
};

}  // namespace dudodozo::platform
