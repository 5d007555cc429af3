#include "platform/JsContext.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace dudodozo::platform {
namespace {

using Json = JsContext::Json;

Json jsonOf(JsContext& js, const std::string& script) {
    auto value = js.evaluate(script);
    EXPECT_TRUE(value.has_value()) << script << ": " << value.error().message;
    if (!value) return nullptr;
    auto json = value->toJSON();
    EXPECT_TRUE(json.has_value()) << script << ": " << json.error().message;
    return json ? *json : Json();
}

TEST(JsContext, EvaluatesToNumbersStringsAndObjects) {
    struct Case {
        const char* script;
        Json expected;
    };
    const Case cases[] = {
        {"1 + 2", 3},
        {"0.1 + 0.2", 0.1 + 0.2},
        {"-1.5e300", -1.5e300},
        {"'déjà ' + 'vu'", "déjà vu"},
        {"'😀'.length", 2},
        {"[1, 'two', null, true]", Json::array({1, "two", nullptr, true})},
        {"({b: {c: [1, 2]}, a: 'x'})", {{"a", "x"}, {"b", {{"c", {1, 2}}}}}},
        {"var later = 7; later * 6", 42},
    };
    JsContext js;
    for (const Case& c : cases)
        EXPECT_EQ(jsonOf(js, c.script), c.expected) << c.script;
}

TEST(JsContext, SyntaxErrorCarriesSourceAndLine) {
    JsContext js;
    auto value = js.evaluate("var ok = 1;\n\nvar x = ;\n", "deck-runtime.js", 10);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "deck-runtime.js:12: SyntaxError: Unexpected token ';'");

    auto e = js.lastException();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "SyntaxError");
    EXPECT_EQ(e->text, "SyntaxError: Unexpected token ';'");
    EXPECT_EQ(e->sourceUri, "deck-runtime.js");
    EXPECT_EQ(e->line, 12u);
    // Nothing of a script that fails to parse runs.
    EXPECT_TRUE(js.global("ok")->isUndefined());
}

TEST(JsContext, RuntimeThrowIsCapturedAndTheContextStaysUsable) {
    struct Case {
        const char* script;
        const char* uri;
        const char* message;
    };
    const Case cases[] = {
        {"var kept = 'yes';\nthrow new TypeError('bad slide');", "a.js",
         "a.js:2:20: TypeError: bad slide"},
        {"\n\nnull.x", "",
         "<anonymous>:3:5: TypeError: null is not an object (evaluating 'null.x')"},
        {"throw 42", "b.js", "42"},
        {"undefinedFunction()", "c.js",
         "c.js:1:18: ReferenceError: Can't find variable: undefinedFunction"},
    };
    JsContext js;
    for (const Case& c : cases) {
        auto value = js.evaluate(c.script, c.uri);
        ASSERT_FALSE(value.has_value()) << c.script;
        EXPECT_EQ(value.error().message, c.message);
        EXPECT_EQ(jsonOf(js, "1 + 1"), 2) << "context unusable after " << c.script;
    }
    // Statements before the throw took effect.
    EXPECT_EQ(jsonOf(js, "kept"), "yes");

    // The last exception stays until cleared; a later success does not erase it.
    auto last = js.lastException();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->name, "ReferenceError");
    EXPECT_EQ(last->message, "Can't find variable: undefinedFunction");
    js.clearException();
    EXPECT_FALSE(js.lastException().has_value());

    // An exception the script catches itself is no failure.
    EXPECT_EQ(jsonOf(js, "try { null.x } catch (e) { 'caught' }"), "caught");
}

TEST(JsContext, UndefinedIsNotNull) {
    JsContext js;
    auto undefinedValue = js.evaluate("undefined");
    ASSERT_TRUE(undefinedValue.has_value());
    EXPECT_TRUE(undefinedValue->isUndefined());
    EXPECT_FALSE(undefinedValue->isNull());
    auto json = undefinedValue->toJSON();
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message, "undefined has no JSON form");

    auto nullValue = js.evaluate("null");
    ASSERT_TRUE(nullValue.has_value());
    EXPECT_TRUE(nullValue->isNull());
    EXPECT_FALSE(nullValue->isUndefined());
    EXPECT_EQ(nullValue->toJSON(), Json(nullptr));

    EXPECT_TRUE(js.global("neverSet")->isUndefined());
    ASSERT_TRUE(js.setGlobal("setToNull", Json(nullptr)).has_value());
    EXPECT_TRUE(js.global("setToNull")->isNull());
    // A declaration completes with undefined, and so does an empty script.
    EXPECT_TRUE(js.evaluate("var declared = 1;")->isUndefined());
    EXPECT_TRUE(js.evaluate(std::string_view())->isUndefined());
}

TEST(JsContext, ValueKindsAndTruthiness) {
    JsContext js;
    auto fn = js.evaluate("(function (a, b) { return a + b; })");
    ASSERT_TRUE(fn.has_value());
    EXPECT_TRUE(fn->isFunction());
    EXPECT_TRUE(fn->isObject());
    EXPECT_FALSE(fn->isArray());
    EXPECT_EQ(fn->toJSON().error().message, "a function has no JSON form");
    EXPECT_EQ(fn->property("length")->toJSON(), Json(2));

    EXPECT_TRUE(js.evaluate("[]")->isArray());
    EXPECT_TRUE(js.evaluate("'s'")->isString());
    EXPECT_TRUE(js.evaluate("1")->isNumber());
    EXPECT_TRUE(js.evaluate("false")->isBoolean());
    EXPECT_FALSE(js.evaluate("0")->toBoolean());
    EXPECT_FALSE(js.evaluate("''")->toBoolean());
    EXPECT_TRUE(js.evaluate("'0'")->toBoolean());
    EXPECT_EQ(js.evaluate("[1, [2, 3]]")->toString(), "1,2,3");

    auto symbol = js.evaluate("Symbol('s')");
    ASSERT_TRUE(symbol.has_value());
    EXPECT_FALSE(symbol->toString().has_value());
    EXPECT_FALSE(symbol->toJSON().has_value());
    EXPECT_FALSE(js.evaluate("7")->property("x").has_value());
}

TEST(JsContext, JsonRoundTripsNestedValuesAndUnicode) {
    const Json doc = {
        {"title", "Ünïcødé ✓ 日本語 😀"},
        {"escapes", "quote \" backslash \\ slash / control \u0001 tab \t line\n"},
        {"numbers", {0, -1, 2.5, 1e-7, 9007199254740992.0, -0.5}},
        {"nested",
         {{"empty", Json::object()}, {"list", Json::array()}, {"deep", {{"x", {nullptr}}}}}},
        {"flags", {true, false}},
    };
    JsContext js;
    auto made = js.fromJSON(doc);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->toJSON(), doc);

    // JavaScript sees decoded text, not bytes: the emoji is one surrogate pair.
    ASSERT_TRUE(js.setGlobal("__DOC__", doc).has_value());
    EXPECT_EQ(jsonOf(js, "__DOC__.title.codePointAt(__DOC__.title.length - 2)"), 0x1F600);
    EXPECT_EQ(jsonOf(js, "__DOC__.nested.deep.x[0] === null"), true);
    EXPECT_EQ(jsonOf(js, "__DOC__"), doc);
}

// Text crosses the boundary as UTF-8 both ways, whatever the engine stores it as (one byte a
// character up to U+00FF, UTF-16 above), and whole, U+0000 included.
TEST(JsContext, TextRoundTripsWhateverItsCharacters) {
    struct Case {
        const char* name;
        std::string text;
        int utf16Length;
    };
    const Case cases[] = {
        {"ASCII", "plain text", 10},        {"Latin-1", "caf\u00e9", 4},
        {"em dash", "a \u2014 b", 5},       {"CJK", "\u65e5\u672c\u8a9e", 3},
        {"astral pair", "x\U0001F600y", 4}, {"embedded NUL", std::string("a\0b\u2014", 6), 4},
    };
    JsContext js;
    auto echo = js.makeFunction(
        "echo", [](const std::vector<Json>& args) -> Result<Json> { return args.at(0); });
    ASSERT_TRUE(js.setGlobal("echo", echo).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In as JSON, out as a string and as JSON.
        ASSERT_TRUE(js.setGlobal("T", Json(c.text)).has_value());
        EXPECT_EQ(jsonOf(js, "T.length"), c.utf16Length);
        EXPECT_EQ(js.evaluate("T")->toString(), c.text);
        EXPECT_EQ(js.evaluate("T")->toJSON(), Json(c.text));
        // In as script source: a literal holding the raw characters.
        auto literal = js.evaluate("'" + c.text + "'");
        ASSERT_TRUE(literal.has_value());
        EXPECT_EQ(literal->toString(), c.text);
        EXPECT_EQ(jsonOf(js, "'" + c.text + "' === T"), true);
        // Out of and back into a host function; text built in the script comes out whole.
        EXPECT_EQ(js.evaluate("echo(T + '\u2014')")->toString(), c.text + "\u2014");
        EXPECT_EQ(js.callJSON("echo", {c.text}), Json(c.text));
        EXPECT_EQ(js.evaluate("T.split('').reverse().reverse().join('')")->toString(), c.text);
    }
}

// The engine's regular expression compiler misses these matches in text holding a character
// above U+00FF; every context runs regular expressions in the interpreter, which finds them.
TEST(JsContext, BackReferencesMatchInTextAboveLatin1) {
    struct Case {
        const char* script;
        Json expected;
    };
    const Case cases[] = {
        {"/(s)(?=\\1>|$)/u.exec('ss>\\u2014')[0]", "s"},
        {"/(s)(?:\\1>|$)/u.exec('ss>\\u2014')[0]", "ss>"},
        {"/(<(script)>)([\\s\\S]*?)(?=<\\/\\2\\s*>|$)/giu.exec('<script></script>\\u2014')[3]", ""},
        {"/(s)(?=\\1>|$)/u.exec('ss>')[0]", "s"},
    };
    JsContext js;
    for (const Case& c : cases)
        EXPECT_EQ(jsonOf(js, c.script), c.expected) << c.script;
}

TEST(JsContext, JsonConversionFailures) {
    JsContext js;
    struct Case {
        const char* script;
        const char* messageStart;
    };
    const Case cases[] = {
        {"var c = {}; c.self = c; c", "TypeError: JSON.stringify cannot serialize cyclic"},
        {"({toJSON() { throw new Error('refused'); }})", "<anonymous>:1:29: Error: refused"},
        {"'\\ud800'", "value is not valid JSON: "},
        {"10n", "TypeError:"},
    };
    for (const Case& c : cases) {
        auto value = js.evaluate(c.script);
        ASSERT_TRUE(value.has_value()) << c.script;
        auto json = value->toJSON();
        ASSERT_FALSE(json.has_value()) << c.script;
        EXPECT_EQ(json.error().message.rfind(c.messageStart, 0), 0u)
            << c.script << " gave " << json.error().message;
    }
    // Members without a JSON form are left out, as JSON.stringify leaves them.
    EXPECT_EQ(jsonOf(js, "({a: undefined, f() {}, b: [undefined]})"), Json({{"b", {nullptr}}}));

    // Text that is not UTF-8 never reaches the engine.
    EXPECT_FALSE(js.fromJSON(Json("bad \xff byte")).has_value());
    EXPECT_FALSE(js.setGlobal("bad", Json::array({"\xc3"})).has_value());
    EXPECT_TRUE(js.global("bad")->isUndefined());
}

TEST(JsContext, HostFunctionReceivesArgumentsAndItsResultReachesScript) {
    JsContext js;
    std::vector<std::vector<Json>> calls;
    auto host = js.makeFunction("hostSum", [&](const std::vector<Json>& args) -> Result<Json> {
        calls.push_back(args);
        double sum = 0;
        for (const Json& a : args) {
            if (a.is_number()) sum += a.get<double>();
        }
        return Json{{"sum", sum}, {"count", args.size()}};
    });
    ASSERT_TRUE(js.setGlobal("hostSum", host).has_value());

    EXPECT_EQ(jsonOf(js, "hostSum(1, 2.5, 'x').sum * 2"), 7);
    EXPECT_EQ(jsonOf(js, "hostSum().count"), 0);
    EXPECT_EQ(jsonOf(js, "hostSum(undefined, null, {a: [1, 'é']}).count"), 3);
    EXPECT_EQ(jsonOf(js, "hostSum.name"), "hostSum");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<Json>{1, 2.5, "x"}));
    EXPECT_TRUE(calls[1].empty());
    EXPECT_EQ(calls[2], (std::vector<Json>{nullptr, nullptr, {{"a", {1, "é"}}}}));

    // Set on an object, as a property, the function is reachable as a method.
    ASSERT_TRUE(js.evaluate("var Dudodozo = {};").has_value());
    auto dudodozo = js.global("Dudodozo");
    ASSERT_TRUE(dudodozo.has_value());
    ASSERT_TRUE(dudodozo->setProperty("__hostSum", host).has_value());
    EXPECT_EQ(jsonOf(js, "Dudodozo.__hostSum(40, 2).sum"), 42);
}

TEST(JsContext, HostFunctionFailuresBecomeScriptExceptions) {
    JsContext js;
    int ran = 0;
    auto refuse = js.makeFunction("refuse", [&](const std::vector<Json>& args) -> Result<Json> {
        ++ran;
        if (args.empty()) throw std::runtime_error("C++ failure stays inside");
        return fail(Error::other("refused: " + args[0].get<std::string>()));
    });
    ASSERT_TRUE(js.setGlobal("refuse", refuse).has_value());

    // A script can catch it as an Error carrying the message.
    EXPECT_EQ(jsonOf(js, "try { refuse('no') } catch (e) { [e instanceof Error, e.message] }"),
              Json::array({true, "refused: no"}));
    // Uncaught, it fails the evaluation at the line of the call.
    auto uncaught = js.evaluate("1;\nrefuse('twice')", "host.js");
    ASSERT_FALSE(uncaught.has_value());
    EXPECT_EQ(uncaught.error().message, "host.js:2:7: Error: refused: twice");
    // A C++ exception is thrown to the script, not through the engine.
    EXPECT_EQ(jsonOf(js, "try { refuse() } catch (e) { e.message }"), "C++ failure stays inside");
    // So is a C++ exception from reading an argument of the wrong type.
    EXPECT_EQ(jsonOf(js, "try { refuse(5) } catch (e) { e instanceof Error }"), true);
    EXPECT_EQ(ran, 4);

    // An argument without a JSON form is refused before the function runs.
    EXPECT_EQ(jsonOf(js, "try { refuse(function () {}) } catch (e) { e.name + ': ' + e.message }"),
              "TypeError: argument 1: a function has no JSON form");
    EXPECT_EQ(jsonOf(js, "try { refuse({toJSON() { throw 'inner' }}) } catch (e) { e.message }"),
              "argument 1: inner");
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(jsonOf(js, "'still usable'"), "still usable");
}

TEST(JsContext, ExceptionsHandledInsideAHostFunctionDoNotFailTheOuterCall) {
    JsContext js;
    std::string innerError;
    auto probe = js.makeFunction("probe", [&](const std::vector<Json>&) -> Result<Json> {
        auto inner = js.evaluate("throw new Error('inner only')", "inner.js");
        innerError = inner ? "" : inner.error().message;
        return js.evaluate("21 * 2").value().toJSON();
    });
    ASSERT_TRUE(js.setGlobal("probe", probe).has_value());
    auto outer = js.evaluate("probe() + 1", "outer.js");
    ASSERT_TRUE(outer.has_value()) << outer.error().message;
    EXPECT_EQ(outer->toJSON(), Json(43));
    EXPECT_EQ(innerError, "inner.js:1:16: Error: inner only");
}

TEST(JsContext, CallsAFunctionByDottedPathAsAMethod) {
    JsContext js;
    ASSERT_TRUE(js.evaluate(R"(
        var Dudodozo = {
            prefix: 'S',
            sectionsOf: function (html) {
                return html.split('|').map((t, i) => ({id: this.prefix + i, text: t}));
            },
            nothing: function () {},
            fails: function (why) { throw new RangeError(why); },
            inner: { deeper: { twice: x => x * 2 } },
            notCallable: 5,
        };)",
                            "runtime.js")
                    .has_value());

    EXPECT_EQ(js.callJSON("Dudodozo.sectionsOf", {"a|b"}),
              Json::array({{{"id", "S0"}, {"text", "a"}}, {{"id", "S1"}, {"text", "b"}}}));
    EXPECT_EQ(js.callJSON("Dudodozo.inner.deeper.twice", {21}), Json(42));
    EXPECT_EQ(js.callJSON("JSON.stringify", {Json{{"k", {1, "ü"}}}}), Json("{\"k\":[1,\"ü\"]}"));

    // A function answering nothing: undefined as a value, a failure as JSON.
    auto nothing = js.call("Dudodozo.nothing", {});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->isUndefined());
    auto nothingJson = js.callJSON("Dudodozo.nothing", {});
    ASSERT_FALSE(nothingJson.has_value());
    EXPECT_EQ(nothingJson.error().message,
              "call Dudodozo.nothing: result: undefined has no JSON form");

    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"Dudodozo.fails", "call Dudodozo.fails: runtime.js:8:57: RangeError: why not"},
        {"Dudodozo.missing", "call Dudodozo.missing: not a function"},
        {"Dudodozo.notCallable", "call Dudodozo.notCallable: not a function"},
        {"Dudodozo.prefix.length", "call Dudodozo.prefix.length: Dudodozo.prefix is not an object"},
        {"Nowhere.sectionsOf", "call Nowhere.sectionsOf: Nowhere is not an object"},
        {"Dudodozo.inner.nope.twice",
         "call Dudodozo.inner.nope.twice: Dudodozo.inner.nope is not an object"},
        {"", "call : malformed path"},
        {"Dudodozo..sectionsOf", "call Dudodozo..sectionsOf: malformed path"},
        {".sectionsOf", "call .sectionsOf: malformed path"},
        {"Dudodozo.", "call Dudodozo.: malformed path"},
    };
    for (const Case& c : cases) {
        auto result = js.callJSON(c.path, {"why not"});
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().message, c.message);
    }
    auto badArgument = js.callJSON("Dudodozo.inner.deeper.twice", {1, "\xff"});
    ASSERT_FALSE(badArgument.has_value());
    EXPECT_EQ(
        badArgument.error().message.rfind("call Dudodozo.inner.deeper.twice: argument 2: ", 0), 0u);
}

TEST(JsContext, HeldValuesSurviveBetweenCallsAndOutliveTheContext) {
    std::optional<JsValue> counter;
    std::optional<JsValue> state;
    std::optional<JsValue> reader;
    {
        JsContext js;
        auto made = js.evaluate("(function () { var n = 0; return () => ++n; })()");
        ASSERT_TRUE(made.has_value());
        counter = *made;
        state = js.fromJSON(Json{{"kept", "value"}}).value();
        reader = js.evaluate("(o) => o.kept.toUpperCase()").value();
        ASSERT_TRUE(js.evaluate("var noise = []; for (var i = 0; i < 20000; i++) noise.push({i});")
                        .has_value());
        EXPECT_EQ(counter->call({})->toJSON(), Json(1));
        JsValue copy = *counter;
        EXPECT_EQ(copy.call({})->toJSON(), Json(2));
    }
    // The engine stays alive while a handle does, and the closure keeps its own state.
    EXPECT_EQ(counter->call({})->toJSON(), Json(3));
    EXPECT_EQ(state->property("kept")->toJSON(), Json("value"));
    EXPECT_EQ(reader->call({*state})->toJSON(), Json("VALUE"));
    EXPECT_FALSE(state->call({}).has_value());
}

TEST(JsContext, ContextsOnTwoThreadsRunAtOnce) {
    constexpr int kThreads = 2;
    std::barrier start(kThreads);
    std::vector<std::string> failures(kThreads);
    auto work = [&](int id) {
        JsContext js;
        auto host = js.makeFunction("tag", [id](const std::vector<Json>& args) -> Result<Json> {
            return Json{{"thread", id}, {"n", args.at(0)}};
        });
        if (!js.setGlobal("tag", host)) failures[id] = "setGlobal";
        start.arrive_and_wait();
        for (int round = 0; round < 200 && failures[id].empty(); ++round) {
            auto value = js.evaluate(
                "var out = [];"
                "for (var i = 0; i < 200; i++) out.push(tag(i).thread * 1000 + i);"
                "[out.length, out[199], String(" +
                std::to_string(round) + ")]");
            auto json = value ? value->toJSON() : Result<Json>(fail(value.error()));
            Json expected = {200, id * 1000 + 199, std::to_string(round)};
            if (!json || *json != expected) failures[id] = "round " + std::to_string(round);
        }
        if (js.evaluate("throw new Error('t" + std::to_string(id) + "')").has_value()) {
            failures[id] = "throw not captured";
        } else if (js.lastException()->message != "t" + std::to_string(id)) {
            failures[id] = "exception crossed threads";
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back(work, id);
    for (auto& t : threads)
        t.join();
    for (int id = 0; id < kThreads; ++id)
        EXPECT_EQ(failures[id], "") << "thread " << id;
}

TEST(JsContextDeathTest, UseFromAnotherThreadIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            JsContext js;
            std::thread([&] { (void)js.evaluate("1"); }).join();
        },
        "off its thread");
}

}  // namespace
}  // namespace dudodozo::platform
