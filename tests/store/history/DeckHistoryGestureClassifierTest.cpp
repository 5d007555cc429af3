#include "store/history/DeckHistoryGestureClassifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dudodozo {
namespace {

using platform::Json;
using Failure = DeckHistoryGestureFailure;
using K = DeckHistoryTransactionKind;

DeckHistoryGestureResult classify(const std::string& operation, const std::string& body) {
    return DeckHistoryGestureClassifier::classify(operation, Json::parse(body));
}

// What a case expects: a gesture (kind, label, coalescing) or a failure message.
struct Expect {
    std::optional<K> kind;
    std::string labelOrMessage;
    bool coalesces = false;
    std::string operation = {};
};

Expect ok(K kind, std::string label, bool coalesces = false, std::string operation = {}) {
    return {kind, std::move(label), coalesces, std::move(operation)};
}
Expect refused(std::string message) {
    return {std::nullopt, std::move(message)};
}

struct Case {
    std::string what;
    std::string operation;
    std::string body;
    Expect expect;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto result = classify(c.operation, c.body);
        if (c.expect.kind) {
            ASSERT_TRUE(result) << c.what << ": " << result.error().description();
            EXPECT_EQ(result->kind, *c.expect.kind) << c.what;
            EXPECT_EQ(result->productLabel, c.expect.labelOrMessage) << c.what;
            EXPECT_EQ(result->coalescingKey.has_value(), c.expect.coalesces) << c.what;
            if (result->coalescingKey) {
                EXPECT_EQ(*result->coalescingKey, result->interactionID);
            }
            if (!c.expect.operation.empty()) {
                EXPECT_EQ(result->operation, c.expect.operation) << c.what;
            }
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().description(), c.expect.labelOrMessage) << c.what;
        }
    }
}

const std::string kEdit = R"({"editSessionID":"s1","id":"a","html":"<p>"})";

TEST(DeckHistoryGestureClassifier, OperationNormalisation) {
    check({
        {"one slash", "/edit", kEdit, ok(K::slideEdit, "Edit slide", true, "edit")},
        {"two slashes", "//edit", kEdit,
         refused("operation is not an appendable history gesture: //edit")},
        {"empty", "", kEdit, refused("operation is not an appendable history gesture: ")},
        {"lone slash", "/", kEdit, refused("operation is not an appendable history gesture: /")},
        {"capital", "Edit", kEdit, refused("operation is not an appendable history gesture: Edit")},
        {"undo", "recent-undo", "{}",
         refused("history command cannot be classified as an append gesture: recent-undo")},
        {"redo with slash", "/recent-redo", "{}",
         refused("history command cannot be classified as an append gesture: recent-redo")},
    });
}

TEST(DeckHistoryGestureClassifier, MainEdit) {
    std::string id128(128, 'x');
    check({
        {"no gesture", "edit", kEdit, ok(K::slideEdit, "Edit slide", true)},
        {"number gesture", "edit", R"({"gesture":3,"editSessionID":"s","id":"a","html":""})",
         ok(K::slideEdit, "Edit slide", true)},
        {"other gesture", "edit", R"({"gesture":"x","editSessionID":"s","id":"a","html":""})",
         refused("history gesture x does not match operation edit")},
        {"interaction differs", "edit",
         R"({"editSessionID":"s","interactionID":"t","id":"a","html":""})",
         refused("history gesture interaction identity is invalid")},
        {"interaction equal", "edit",
         R"({"editSessionID":"s","interactionID":"s","id":"a","html":""})",
         ok(K::slideEdit, "Edit slide", true)},
        {"128 bytes", "edit", R"({"editSessionID":")" + id128 + R"(","id":"a","html":""})",
         ok(K::slideEdit, "Edit slide", true)},
        {"129 bytes", "edit", R"({"editSessionID":")" + id128 + R"(x","id":"a","html":""})",
         refused("history gesture interaction identity is invalid")},
        {"empty id", "edit", R"({"editSessionID":"s","id":"","html":""})",
         refused("history gesture payload shape is invalid: slide-edit")},
        {"empty body", "edit", "{}", refused("history gesture interaction identity is invalid")},
        {"identity forms", "edit", R"({"editSessionID":"aZ9:._-","id":"a","html":""})",
         ok(K::slideEdit, "Edit slide", true)},
        {"space in identity", "edit", R"({"editSessionID":"a b","id":"a","html":""})",
         refused("history gesture interaction identity is invalid")},
        {"non-ASCII identity", "edit", R"({"editSessionID":"caf\u00e9","id":"a","html":""})",
         refused("history gesture interaction identity is invalid")},
    });
}

TEST(DeckHistoryGestureClassifier, ReviewFeedbackImageAnnotationRevert) {
    check({
        {"review empty body", "review", "{}",
         refused("operation requires an explicit history gesture: review")},
        {"review empty md", "review", R"({"gesture":"review-edit","interactionID":"i","md":""})",
         ok(K::reviewEdit, "Edit instructions", true)},
        {"review wrong gesture", "review", R"({"gesture":"edit","interactionID":"i","md":""})",
         refused("history gesture edit does not match operation review")},
        {"feedback unknown", "feedback", R"({"gesture":"feedback-x","interactionID":"i"})",
         refused("history gesture payload shape is invalid: feedback")},
        {"feedback empty body", "feedback", "{}",
         refused("history gesture payload shape is invalid: feedback")},
        {"feedback-send without request", "feedback",
         R"({"gesture":"feedback-send","interactionID":"i"})",
         refused("history gesture payload shape is invalid: feedback-send")},
        {"feedback-send", "feedback",
         R"({"gesture":"feedback-send","interactionID":"send.r1","requestID":"r1"})",
         ok(K::reviewEdit, "Prepare local feedback", false, "feedback")},
        {"state feedback-edit", "state",
         R"({"gesture":"feedback-edit","interactionID":"i","requestID":"r"})",
         ok(K::reviewEdit, "Edit feedback", true, "feedback")},
        {"state feedback-bogus", "state",
         R"({"gesture":"feedback-bogus","interactionID":"i","requestID":"r"})",
         refused("history gesture payload shape is invalid: feedback")},
        {"image", "image",
         R"({"gesture":"image","interactionID":"i","id":"a","token":"t","html":"h","name":"n","dataURL":"d"})",
         ok(K::image, "Add image")},
        {"image extra member", "image",
         R"({"gesture":"image","interactionID":"i","id":"a","token":"t","html":"h","name":"n","dataURL":"d","slideID":"s"})",
         refused("history gesture payload shape is invalid: image")},
        {"annotation null", "annotation",
         R"({"gesture":"annotation","interactionID":"i","slideID":"s","annotation":null,"x":1})",
         ok(K::annotation, "Annotate slide")},
        {"annotation missing", "annotation",
         R"({"gesture":"annotation","interactionID":"i","slideID":"s"})",
         refused("history gesture payload shape is invalid: annotation")},
        {"revert", "revert",
         R"({"gesture":"restore","interactionID":"i","id":"a","token":"t","commit":"c"})",
         ok(K::restore, "Restore slide")},
        {"revert bad identity first", "revert",
         R"({"gesture":"restore","interactionID":"","id":""})",
         refused("history gesture interaction identity is invalid")},
    });
}

TEST(DeckHistoryGestureClassifier, BodyText) {
    struct TextCase {
        std::string text;
        std::string message;
    };
    const TextCase cases[] = {
        {"[1,2]", "history gesture body is not a JSON object"},
        {"\"edit\"", "history gesture body is not a JSON object"},
        {"not json", "history gesture body is not a JSON object"},
        {"{}", "history gesture interaction identity is invalid"},
    };
    for (const auto& c : cases) {
        auto result = DeckHistoryGestureClassifier::classifyJSON("edit", c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().description(), c.message) << c.text;
    }
    EXPECT_TRUE(DeckHistoryGestureClassifier::classifyJSON("edit", kEdit));
}

TEST(DeckHistoryGestureClassifier, CanCoalesce) {
    DeckHistoryGesture a{"edit", K::slideEdit, "i", "i", "Edit slide"};
    auto b = a;
    b.operation = "state";
    b.productLabel = "other";
    EXPECT_TRUE(a.canCoalesce(b));
    auto noKey = a;
    noKey.coalescingKey.reset();
    EXPECT_FALSE(a.canCoalesce(noKey));
    EXPECT_FALSE(noKey.canCoalesce(a));
    auto otherKind = a;
    otherKind.kind = K::presenterEdit;
    EXPECT_FALSE(a.canCoalesce(otherKind));
    auto otherInteraction = a;
    otherInteraction.interactionID = otherInteraction.coalescingKey.emplace("j");
    EXPECT_FALSE(a.canCoalesce(otherInteraction));
}

// ---- "state": slides and presenter -----------------------------------------------------------

std::string state(const std::string& gesture, const std::string& rest) {
    return R"({"gesture":")" + gesture + R"(","interactionID":"i")" + (rest.empty() ? "" : ",") +
           rest + "}";
}

const std::string kPresenter =
    R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:en","notes":{"s1:en":{"heading":"H","lines":[]}})";

TEST(DeckHistoryGestureClassifierState, DispatchAndPresenter) {
    check({
        {"no gesture", "state", R"({"interactionID":"i"})",
         refused("operation requires an explicit history gesture: state")},
        {"empty gesture", "state", R"({"gesture":"","interactionID":"i"})",
         refused("operation requires an explicit history gesture: state")},
        {"unknown gesture", "state", state("bogus", ""),
         refused("history gesture bogus does not match operation state")},
        {"presenter-edit", "state", state("presenter-edit", kPresenter),
         ok(K::presenterEdit, "Edit presenter content", true)},
        {"edits with two members", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{},"s2":{}},"noteKey":"s1:en","notes":{"s1:en":{"heading":"H","lines":[]}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"edits empty", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{},"noteKey":"s1:en","notes":{"s1:en":{"heading":"H","lines":[]}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"note key second colon", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:en:x","notes":{"s1:en:x":{"heading":"H","lines":[]}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"note key of another slide", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s2:en","notes":{"s2:en":{"heading":"H","lines":[]}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"note key empty rest", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:","notes":{"s1:":{"heading":"H","lines":[]}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"note key rest 129 bytes", "state",
         state("presenter-edit", R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:)" +
                                     std::string(129, 'a') + R"(","notes":{"s1:)" +
                                     std::string(129, 'a') + R"(":{"heading":"H","lines":[]}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"present note with absent", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:en","notes":{"s1:en":{"heading":"H","lines":[],"absent":true}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"absent note with third member", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:en","notes":{"s1:en":{"absent":true,"blockHash":"h","x":1}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"absent note as 1", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:en","notes":{"s1:en":{"absent":1,"blockHash":"h"}})"),
         ok(K::presenterEdit, "Edit presenter content", true)},
        {"absent note false", "state",
         state(
             "presenter-edit",
             R"("slideID":"s1","edits":{"s1":{}},"noteKey":"s1:en","notes":{"s1:en":{"absent":false,"blockHash":"h"}})"),
         refused("history gesture payload shape is invalid: presenter-edit")},
        {"workspace through slide edit", "state",
         state("workspace-edit",
               R"("slideID":"s1","edits":{"s1":{"html":"h","token":"t"}},"noteKey":null)"),
         ok(K::presenterEdit, "Edit slide and notes", true)},
        {"presenter slide edit with note key", "state",
         state("presenter-slide-edit",
               R"("slideID":"s1","edits":{"s1":{"html":"h","token":""}},"noteKey":"s1:en")"),
         refused("history gesture payload shape is invalid: presenter-slide-edit")},
        {"presenter slide edit with order", "state",
         state("presenter-slide-edit",
               R"("slideID":"s1","edits":{"s1":{"html":"","token":""}},"order":[])"),
         refused("history gesture payload shape is invalid: presenter-slide-edit")},
        {"presenter slide edit", "state",
         state("presenter-slide-edit", R"("slideID":"s1","edits":{"s1":{"html":"","token":""}})"),
         ok(K::slideEdit, "Edit presenter slide", true)},
    });
}

TEST(DeckHistoryGestureClassifierState, Chapters) {
    auto chapter = [](const std::string& gesture, const std::string& chapterJSON) {
        return state(gesture, R"("slideID":"s1","chapter":)" + chapterJSON);
    };
    std::string name120;
    for (int i = 0; i < 120; ++i)
        name120 += "e\\u0301";  // each one user-perceived character
    check({
        {"mark", "state", chapter("chapter-mark", R"({"id":"s1","on":true})"),
         ok(K::slideEdit, "Mark chapter")},
        {"unmark with name", "state",
         chapter("chapter-unmark", R"({"id":"s1","on":false,"name":"x"})"),
         refused("history gesture payload shape is invalid: chapter-unmark")},
        {"unmark", "state", chapter("chapter-unmark", R"({"id":"s1","on":false})"),
         ok(K::slideEdit, "Remove chapter")},
        {"rename without name", "state", chapter("chapter-rename", R"({"id":"s1","on":true})"),
         refused("history gesture payload shape is invalid: chapter-rename")},
        {"name of 120", "state",
         chapter("chapter-rename", R"({"id":"s1","on":true,"name":")" + name120 + R"("})"),
         ok(K::slideEdit, "Name chapter")},
        {"name of 121", "state",
         chapter("chapter-rename", R"({"id":"s1","on":true,"name":")" + name120 + R"(x"})"),
         refused("history gesture payload shape is invalid: chapter-rename")},
        {"tab in name", "state",
         chapter("chapter-rename", R"({"id":"s1","on":true,"name":"a\tb"})"),
         refused("history gesture payload shape is invalid: chapter-rename")},
        {"line separator in name", "state",
         chapter("chapter-rename", R"({"id":"s1","on":true,"name":"a\u2028b"})"),
         refused("history gesture payload shape is invalid: chapter-rename")},
        {"on as number", "state", chapter("chapter-mark", R"({"id":"s1","on":1})"),
         refused("history gesture payload shape is invalid: chapter-mark")},
        {"other id", "state", chapter("chapter-mark", R"({"id":"s2","on":true})"),
         refused("history gesture payload shape is invalid: chapter-mark")},
    });
}

TEST(DeckHistoryGestureClassifierState, Transitions) {
    auto transition = [](const std::string& json) {
        return state("transition", R"("slideID":"s1","transition":)" + json);
    };
    std::string ids10000 = "[";
    for (int i = 0; i < 10000; ++i)
        ids10000 += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    std::string ids10001 = ids10000 + ",\"x\"]";
    ids10000 += "]";
    check({
        {"remove", "state", transition(R"({"ids":["a"],"kind":null})"),
         ok(K::slideEdit, "Remove transition")},
        {"set", "state", transition(R"({"ids":["a"],"kind":"fade"})"),
         ok(K::slideEdit, "Set transition")},
        {"duration null", "state", transition(R"({"ids":["a"],"kind":"push","durationMS":null})"),
         ok(K::slideEdit, "Set transition duration")},
        {"duration 100", "state", transition(R"({"ids":["a"],"kind":"move","durationMS":100})"),
         ok(K::slideEdit, "Set transition duration")},
        {"duration 20000", "state", transition(R"({"ids":["a"],"kind":"move","durationMS":20000})"),
         ok(K::slideEdit, "Set transition duration")},
        {"duration 99", "state", transition(R"({"ids":["a"],"kind":"move","durationMS":99})"),
         refused("history gesture payload shape is invalid: transition")},
        {"duration 20001", "state", transition(R"({"ids":["a"],"kind":"move","durationMS":20001})"),
         refused("history gesture payload shape is invalid: transition")},
        {"duration fraction", "state",
         transition(R"({"ids":["a"],"kind":"move","durationMS":150.5})"),
         refused("history gesture payload shape is invalid: transition")},
        {"duration with kind null", "state",
         transition(R"({"ids":["a"],"kind":null,"durationMS":200})"),
         refused("history gesture payload shape is invalid: transition")},
        {"unknown kind", "state", transition(R"({"ids":["a"],"kind":"wipe"})"),
         refused("history gesture payload shape is invalid: transition")},
        {"ids empty", "state", transition(R"({"ids":[],"kind":null})"),
         refused("history gesture payload shape is invalid: transition")},
        {"ids repeated", "state", transition(R"({"ids":["a","a"],"kind":null})"),
         refused("history gesture payload shape is invalid: transition")},
        {"10000 ids", "state", transition(R"({"ids":)" + ids10000 + R"(,"kind":null})"),
         ok(K::slideEdit, "Remove transition")},
        {"10001 ids", "state", transition(R"({"ids":)" + ids10001 + R"(,"kind":null})"),
         refused("history gesture payload shape is invalid: transition")},
    });
}

TEST(DeckHistoryGestureClassifierState, StructureGestures) {
    const std::string paste =
        R"("slidePaste":{"afterId":"","slides":[{}],"assets":{},"assetData":{})";
    check({
        {"order empty", "state", state("order", R"("order":[])"),
         refused("history gesture payload shape is invalid: order")},
        {"order", "state", state("order", R"("order":["a"],"extra":1)"),
         ok(K::order, "Reorder slides")},
        {"hidden empty", "state", state("hidden", R"("hidden":[])"),
         ok(K::hidden, "Change hidden slides")},
        {"hidden with empty edits", "state", state("hidden", R"("hidden":[],"edits":{})"),
         ok(K::hidden, "Change hidden slides")},
        {"hidden with edits", "state", state("hidden", R"("hidden":[],"edits":{"a":{}})"),
         refused("history gesture payload shape is invalid: hidden")},
        {"duplicate", "state", state("duplicate", R"("order":["a","b"],"dups":{"b":"a"})"),
         ok(K::duplicate, "Duplicate slide")},
        {"insert", "state", state("insert", R"("order":["a"],"slides":{"a":{"html":"<x>"}})"),
         ok(K::insert, "Add slide")},
        {"delete", "state",
         state("delete-slides", R"("deleteIDs":["a"],"deleteBaseRev":"0123456789abcdef")"),
         ok(K::other, "Delete slides")},
        {"delete upper case", "state",
         state("delete-slides", R"("deleteIDs":["a"],"deleteBaseRev":"0123456789ABCDEF")"),
         refused("history gesture payload shape is invalid: delete-slides")},
        {"delete 15 digits", "state",
         state("delete-slides", R"("deleteIDs":["a"],"deleteBaseRev":"0123456789abcde")"),
         refused("history gesture payload shape is invalid: delete-slides")},
        {"paste at start", "state",
         state(
             "paste-slides",
             R"("slidePaste":{"afterId":"","atStart":true,"slides":[{}],"assets":{},"assetData":{}})"),
         ok(K::insert, "Paste slides")},
        {"paste at start after a slide", "state",
         state(
             "paste-slides",
             R"("slidePaste":{"afterId":"a","atStart":true,"slides":[{}],"assets":{},"assetData":{}})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste atStart false", "state", state("paste-slides", paste + R"(,"atStart":false})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste cut false", "state", state("paste-slides", paste + R"(,"cut":false})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste keepChapters 2.5", "state",
         state("paste-slides", paste + R"(,"keepChapters":2.5})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste keepChapters true", "state",
         state("paste-slides", paste + R"(,"keepChapters":true})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste keepChapters 3", "state", state("paste-slides", paste + R"(,"keepChapters":3})"),
         ok(K::insert, "Paste slides")},
        {"paste missing assets", "state",
         state("paste-slides", R"("slidePaste":{"afterId":"","slides":[{}],"assetData":{}})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste unexpected member", "state", state("paste-slides", paste + R"(,"other":1})"),
         refused("history gesture payload shape is invalid: paste-slides")},
        {"paste ticket", "state",
         state("paste-slides",
               paste + R"(,"corvantTicket":"123E4567-e89b-12d3-a456-426614174000"})"),
         ok(K::insert, "Paste slides")},
    });
}

// ---- "state": photo stories, AI turns and restores -------------------------------------------

TEST(DeckHistoryGestureClassifierState, PhotoAIAndRestoreGestures) {
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    const std::string sha40(40, 'a'), sha64(64, 'b');
    auto restore = [&](const std::string& commit) {
        return state("git-restore", R"("commit":")" + commit + R"(","expectedHead":")" + sha40 +
                                        R"(","expectedCurrent":")" + sha64 + R"(")");
    };
    auto agent = [](const std::string& mutation, const std::string& rest = "") {
        return state("agent-mutation", R"("agentMutation":)" + mutation + rest);
    };
    check({
        {"photo path", "state", state("cvn-photo-path", R"("photoPathChange":"x","docRev":5)"),
         ok(K::other, "Edit key frames")},
        {"photo path empty", "state", state("cvn-photo-path", R"("photoPathChange":"")"),
         refused("history gesture payload shape is invalid: cvn-photo-path")},
        {"photo path extra", "state", state("cvn-photo-path", R"("photoPathChange":"x","y":1)"),
         refused("history gesture payload shape is invalid: cvn-photo-path")},
        {"timeline", "state", state("cvn-photo-timeline", R"("timelineChange":"x")"),
         ok(K::other, "Edit timeline")},
        {"insert", "state", state("cvn-photo-insert", R"("photoInsertion":")" + uuid + "\""),
         ok(K::other, "Insert Slides")},
        {"replace", "state", state("cvn-photo-replace", R"("photoInsertion":")" + uuid + "\""),
         ok(K::other, "Replace Photo")},
        {"refresh", "state", state("cvn-photo-refresh", R"("photoInsertion":")" + uuid + "\""),
         ok(K::other, "Refresh Photos from Originals")},
        {"insert not a uuid", "state", state("cvn-photo-insert", R"("photoInsertion":"x")"),
         refused("history gesture payload shape is invalid: cvn-photo-insert")},
        {"revert without proof", "state", state("cvn-key-frame-revert", R"("slideID":"s")"),
         refused("history gesture payload shape is invalid: cvn-key-frame-revert")},
        {"revert", "state",
         state("cvn-key-frame-revert", R"("slideID":"s","draftProof":")" + uuid + "\""),
         ok(K::other, "Revert AI key frames")},
        {"auto sketch guided", "state",
         state("cvn-auto-key-frames", R"("photoPathChanges":"x","sketchGuided":true)"),
         refused("history gesture payload shape is invalid: cvn-auto-key-frames")},
        {"auto with inputs", "state",
         state("cvn-auto-key-frames", R"("photoPathChanges":"x","draftInputs":"y")"),
         refused("history gesture payload shape is invalid: cvn-auto-key-frames")},
        {"auto", "state", state("cvn-auto-key-frames", R"("photoPathChanges":"x")"),
         ok(K::other, "Auto Key Frames")},
        {"draft guided false", "state",
         state("cvn-key-frame-draft", R"("photoPathChanges":"x","sketchGuided":false)"),
         refused("history gesture payload shape is invalid: cvn-key-frame-draft")},
        {"draft guided 1", "state",
         state("cvn-key-frame-draft", R"("photoPathChanges":"x","sketchGuided":1)"),
         refused("history gesture payload shape is invalid: cvn-key-frame-draft")},
        {"draft guided", "state",
         state("cvn-key-frame-draft",
               R"("photoPathChanges":"x","sketchGuided":true,"draftProof":")" + uuid + "\""),
         ok(K::other, "AI key frame drafts")},
        {"restore 40 and 64", "state", restore(sha40), ok(K::restore, "Restore deck version")},
        {"restore 39", "state", restore(std::string(39, 'a')),
         refused("history gesture payload shape is invalid: git-restore")},
        {"restore 65", "state", restore(std::string(65, 'a')),
         refused("history gesture payload shape is invalid: git-restore")},
        {"restore upper case", "state", restore(std::string(40, 'A')),
         refused("history gesture payload shape is invalid: git-restore")},
        {"restore missing name", "state",
         state("git-restore", R"("commit":")" + sha40 + R"(","expectedHead":")" + sha40 + "\""),
         refused("history gesture payload shape is invalid: git-restore")},
        {"web turn empty", "state", state("webllm-turn", R"("webLLMTurnJSON":"")"),
         refused("history gesture payload shape is invalid: webllm-turn")},
        {"web turn number asset", "state",
         state("webllm-turn", R"("webLLMTurnJSON":"{}","assetDataURLs":{"a":1})"),
         refused("history gesture payload shape is invalid: webllm-turn")},
        {"web turn", "state", state("webllm-turn", R"("webLLMTurnJSON":"{}","assetDataURLs":{})"),
         ok(K::other, "Apply AI turn")},
        {"agent unknown kind before identity", "state",
         R"({"gesture":"agent-mutation","interactionID":"","agentMutation":{"kind":"x"}})",
         refused("history gesture payload shape is invalid: agent-mutation")},
        {"agent replace without notes", "state", agent(R"({"kind":"replace-slide","notes":[]})"),
         ok(K::slideEdit, "Edit slide")},
        {"agent replace with notes", "state", agent(R"({"kind":"replace-slide","notes":["n"]})"),
         ok(K::presenterEdit, "Edit slide and notes")},
        {"agent insert", "state", agent(R"({"kind":"insert-slide"})"),
         ok(K::insert, "Add agent slide")},
        {"agent notes", "state", agent(R"({"kind":"write-notes"})"),
         ok(K::presenterEdit, "Edit speaker notes")},
        {"agent change kept", "state", agent(R"({"kind":"change"})", R"(,"wordsKept":1)"),
         ok(K::other, "AI change")},
        {"agent words kept false", "state", agent(R"({"kind":"change"})", R"(,"wordsKept":false)"),
         refused("history gesture payload shape is invalid: agent-mutation")},
        {"agent bad identity", "state",
         R"({"gesture":"agent-mutation","interactionID":"a b","agentMutation":{"kind":"change"}})",
         refused("history gesture interaction identity is invalid")},
    });
}

}  // namespace
}  // namespace dudodozo
