// Binding a page realm and admitting its requests in strictly increasing order.
#include <gtest/gtest.h>

#include "deckservice/protocol/DeckServiceAdmission.h"
#include "model/DeckContextFixture.h"

namespace dudodozo {
namespace {

using testing::deckContext;
using F = DeckServiceFailure;

DeckServiceRuntimeRequest request(std::int64_t opId, std::string body = "null") {
    DeckServiceRuntimeRequest r;
    r.realmID = "realm-1";
    r.nativeToken = "token-1";
    r.op = "/sections";
    r.slug = "demo";
    r.opId = opId;
    r.bodyJSON = std::move(body);
    r.client = "deck-page";
    return r;
}

std::optional<F> admit(DeckServiceAdmission& admission, const DeckServiceRuntimeRequest& r,
                       const DeckContext& context = deckContext()) {
    auto result = admission.admit(r, context);
    return result ? std::nullopt : std::optional<F>(result.error());
}

TEST(DeckServiceAdmission, AdmitsInStrictlyIncreasingOrder) {
    DeckServiceAdmission admission;
    EXPECT_EQ(admit(admission, request(1)), F::staleContext) << "before any binding";
    ASSERT_TRUE(admission.bind(deckContext(), "realm-1", "token-1"));
    const std::pair<std::int64_t, std::optional<F>> steps[] = {
        {1, std::nullopt}, {2, std::nullopt}, {5, std::nullopt},
        {5, F::replayedRequest}, {4, F::replayedRequest}, {6, std::nullopt}};
    for (const auto& [opId, failure] : steps) EXPECT_EQ(admit(admission, request(opId)), failure) << opId;
    EXPECT_EQ(admission.lastOperationID(), 6);
}

TEST(DeckServiceAdmission, RefusedRequestsDoNotMoveTheMark) {
    DeckServiceAdmission admission;
    ASSERT_TRUE(admission.bind(deckContext(), "realm-1", "token-1"));
    ASSERT_EQ(admit(admission, request(2)), std::nullopt);
    EXPECT_EQ(admit(admission, request(3, "{}")), F::invalidPayload);
    EXPECT_EQ(admission.lastOperationID(), 2);
    EXPECT_EQ(admit(admission, request(3)), std::nullopt);
    DeckContext otherKit = deckContext();
    otherKit.kitRoot = "/elsewhere";
    EXPECT_EQ(admit(admission, request(4), otherKit), F::staleContext);
    DeckServiceRuntimeRequest otherSlug = request(4);
    otherSlug.slug = "other";
    EXPECT_EQ(admit(admission, otherSlug), F::staleContext);
}

TEST(DeckServiceAdmission, BindingIsOnceUntilRetired) {
    DeckServiceAdmission admission;
    EXPECT_FALSE(admission.bind(deckContext(), "realm 1", "token-1"));
    ASSERT_TRUE(admission.bind(deckContext(), "realm-1", "token-1"));
    ASSERT_EQ(admit(admission, request(1)), std::nullopt);
    ASSERT_EQ(admit(admission, request(2)), std::nullopt);
    EXPECT_TRUE(admission.bind(deckContext(), "realm-1", "token-1"));
    EXPECT_EQ(admission.lastOperationID(), 2);
    EXPECT_EQ(admit(admission, request(2)), F::replayedRequest);
    EXPECT_FALSE(admission.bind(deckContext(), "realm-2", "token-1"));
    EXPECT_FALSE(admission.bind(deckContext(4), "realm-1", "token-1"));
    EXPECT_EQ(admission.realmID(), "realm-1");

    EXPECT_FALSE(admission.retire(deckContext(), "realm-1", "token-2"));
    EXPECT_TRUE(admission.retire(deckContext(), "realm-1", "token-1"));
    EXPECT_TRUE(admission.bind(deckContext(), "realm-1", "token-1"));
    EXPECT_EQ(admit(admission, request(1)), std::nullopt);

    DeckServiceAdmission marked(3);
    EXPECT_FALSE(marked.bind(deckContext(), "realm-1", "token-1"));
}

}  // namespace
}  // namespace dudodozo
