#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/StoreTestSupport.h"
#include "store/transaction/FileStoreHandoffInternal.h"

namespace dudodozo {
namespace {

using platform::Json;
using J = FileStore::MutationJournal;
using Disposition = FileStore::OperationHandoffDisposition;
using Phase = FileStore::OperationHandoffPhase;

const std::string kTx = "0b7f3c1e-2f4a-4d55-9a0e-1c2b3d4e5f60";
const std::string kAttempt = "9f8e7d6c-5b4a-4321-8fed-cba987654321";

std::string digest(char c) {
    return std::string(64, c);
}

FileStore::StableMutationRegularIdentity identity(std::uint64_t device, std::uint64_t inode,
                                                  const std::string& sha,
                                                  std::uint16_t permissions = 0644) {
    return {device, inode, sha, permissions, 10, 1700000000, 5};
}

// A prepared journal: a delete, an absent write into assets/, and a write over an exact file.
J sampleJournal() {
    J j;
    j.transactionID = kTx;
    j.stagingAttemptID = kAttempt;
    j.phase = "prepared";
    j.root = {11, 12};
    j.message = "edit / save";
    j.commit = true;
    j.historyID = kTx;

    FileStore::MutationEntry del;
    del.path = "a.txt";
    del.action = FileStore::MutationAction::delete_;
    del.precondition = FileStore::WritePrecondition::exact(1, 2, digest('1'));
    del.expectedSHA256 = "missing";
    del.tombstonePath = FileStore::mutationTombstonePath(kTx, 0, digest('1'));
    del.tombstoneIdentity = identity(1, 2, digest('1'));

    FileStore::MutationEntry add;
    add.path = "assets/b.png";
    add.action = FileStore::MutationAction::write;
    add.precondition = FileStore::WritePrecondition::absent();
    add.expectedSHA256 = digest('b');
    add.candidatePath =
        FileStore::mutationCandidatePath("assets/b.png", kTx, kAttempt, 1, digest('b'));
    add.candidateUnprovenIdentity = FileStore::StableRootIdentity{5, 6};
    add.candidateIdentity = identity(5, 6, digest('b'));

    FileStore::MutationEntry over;
    over.path = "c.txt";
    over.action = FileStore::MutationAction::write;
    over.precondition = FileStore::WritePrecondition::exact(3, 4, digest('3'));
    over.expectedSHA256 = digest('c');
    over.candidatePath = FileStore::mutationCandidatePath("c.txt", kTx, kAttempt, 2, digest('c'));
    over.candidateIdentity = identity(7, 8, digest('c'));
    over.tombstonePath = FileStore::mutationTombstonePath(kTx, 2, digest('3'));
    over.tombstoneIdentity = identity(3, 4, digest('3'));

    j.entries = {del, add, over};
    for (const auto& e : j.entries)
        j.preconditions[e.path] = e.precondition;
    j.directories = {{"assets", {20, 21}},
                     {".dudodozo-tombstones", {22, 23}},
                     {".dudodozo-tombstones/" + kTx, {24, 25}}};
    return j;
}

Json toJson(const J& j) {
    auto bytes = FileStore::encodeMutationJournal(j);
    EXPECT_TRUE(bytes);
    return *platform::parseJson(*bytes);
}

std::optional<J> decode(const Json& object) {
    auto text = platform::writeJson(object);
    return FileStore::decodeMutationJournalBytes(platform::asBytes(*text), nullptr);
}

FileStore::OperationWALAuthority operation() {
    return {kTx, 11, 12, 30, 31, 32, 33, digest('e')};
}

FileStore::OperationHandoffCertificateAuthority certificate(Phase phase) {
    return {operation(), phase, kTx,        kTx + ".handoff-" + std::string(toString(phase)),
            40,          41,    digest('f')};
}

TEST(FileStoreJournal, EncodesCanonicallyAndRoundTrips) {
    J j = sampleJournal();
    auto bytes = FileStore::encodeMutationJournal(j);
    ASSERT_TRUE(bytes);
    const std::string text = platform::toString(*bytes);
    EXPECT_EQ(text.find("edit / save"), std::string::npos);
    EXPECT_NE(text.find("edit \\/ save"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"commit\":true,\"directories\":{"));
    EXPECT_NE(text.find("\"version\":5"), std::string::npos);
    EXPECT_NE(text.find("\"device\":\"1\""), std::string::npos);

    auto decoded = FileStore::decodeMutationJournalBytes(*bytes, nullptr);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->entries, j.entries);
    EXPECT_EQ(decoded->directories, j.directories);
    EXPECT_EQ(decoded->preconditions, j.preconditions);
    EXPECT_EQ(FileStore::encodeMutationJournal(*decoded), bytes);
    EXPECT_EQ(FileStore::encodeMutationJournal(j), bytes);
}

TEST(FileStoreJournal, DeckRootFilesWithoutTombstonesClaimNoFolders) {
    J j = sampleJournal();
    j.entries = {j.entries[1]};
    j.entries[0].path = "b.png";
    j.entries[0].candidatePath =
        FileStore::mutationCandidatePath("b.png", kTx, kAttempt, 0, digest('b'));
    j.preconditions = {{"b.png", FileStore::WritePrecondition::absent()}};
    j.directories = {};
    Json object = toJson(j);
    EXPECT_EQ(object["directories"], Json::object());
    EXPECT_TRUE(decode(object));
    object["directories"]["assets"] = Json{{"device", "1"}, {"inode", "2"}};
    EXPECT_FALSE(decode(object));
}

TEST(FileStoreJournal, DecoderRefusesEveryDeviation) {
    const Json valid = toJson(sampleJournal());
    ASSERT_TRUE(decode(valid));
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> refusals = {
        {"files out of order",
         [](Json& o) {
             o["files"] = {"c.txt", "a.txt", "assets/b.png"};
         }},
        {"duplicate file", [](Json& o) { o["files"].push_back("c.txt"); }},
        {"store entry as file",
         [](Json& o) {
             o["files"] = {".dudodozo-history-pending/x", "a.txt", "assets/b.png", "c.txt"};
         }},
        {"mutation key not in files",
         [](Json& o) { o["mutations"]["zz.txt"] = o["mutations"]["c.txt"]; }},
        {"file without precondition", [](Json& o) { o["writePreconditions"].erase("c.txt"); }},
        {"extra top-level key", [](Json& o) { o["extra"] = 1; }},
        {"extra row key", [](Json& o) { o["mutations"]["a.txt"]["x"] = "y"; }},
        {"missing message", [](Json& o) { o.erase("message"); }},
        {"version 4", [](Json& o) { o["version"] = 4; }},
        {"version as string", [](Json& o) { o["version"] = "5"; }},
        {"upper-case transaction",
         [](Json& o) { o["transactionID"] = "0B7F3C1E-2F4A-4D55-9A0E-1C2B3D4E5F60"; }},
        {"other historyID", [](Json& o) { o["historyID"] = kAttempt; }},
        {"unknown phase", [](Json& o) { o["phase"] = "landing"; }},
        {"proven candidate missing in prepared",
         [](Json& o) { o["mutations"]["c.txt"].erase("candidateIdentity"); }},
        {"delete with digest",
         [](Json& o) { o["mutations"]["a.txt"]["expectedSHA256"] = digest('1'); }},
        {"delete under absent",
         [](Json& o) {
             o["writePreconditions"]["a.txt"] = Json{{"kind", "absent"}};
         }},
        {"tombstone index off",
         [](Json& o) {
             o["mutations"]["c.txt"]["tombstone"] =
                 FileStore::mutationTombstonePath(kTx, 1, digest('3'));
         }},
        {"tombstone of the new digest",
         [](Json& o) {
             o["mutations"]["c.txt"]["tombstone"] =
                 FileStore::mutationTombstonePath(kTx, 2, digest('c'));
         }},
        {"candidate in another folder",
         [](Json& o) {
             o["mutations"]["assets/b.png"]["candidate"] =
                 FileStore::mutationCandidatePath("b.png", kTx, kAttempt, 1, digest('b'));
         }},
        {"target permissions 512",
         [](Json& o) { o["mutations"]["c.txt"]["targetPermissions"] = "512"; }},
        {"target permissions differ from the candidate",
         [](Json& o) { o["mutations"]["c.txt"]["targetPermissions"] = "384"; }},
        {"winner without precondition",
         [](Json& o) {
             o["sourceTopology"] =
                 Json{{"rootDevice", "11"}, {"rootInode", "12"}, {"winner", "deck.html"}};
         }},
        {"winner unconstrained",
         [](Json& o) {
             o["writePreconditions"]["deck.html"] = Json{{"kind", "unconstrained"}};
             o["sourceTopology"] =
                 Json{{"rootDevice", "11"}, {"rootInode", "12"}, {"winner", "deck.html"}};
         }},
        {"missing folder claim", [](Json& o) { o["directories"].erase("assets"); }},
        {"completed targets outside history-secured",
         [](Json& o) { o["completedTargets"] = Json::object(); }},
    };
    for (const auto& [name, change] : refusals) {
        Json object = valid;
        change(object);
        EXPECT_FALSE(decode(object)) << name;
    }
    // A witness precondition beyond the files is allowed when its folders are claimed.
    Json witness = valid;
    witness["writePreconditions"]["deck.html"] = Json{{"kind", "absent"}};
    EXPECT_TRUE(decode(witness));
    witness["writePreconditions"]["notes/x.md"] = Json{{"kind", "absent"}};
    EXPECT_FALSE(decode(witness));
    witness["directories"]["notes"] = Json{{"device", "1"}, {"inode", "2"}};
    EXPECT_TRUE(decode(witness));
}

TEST(FileStoreJournal, StagingAllowsAProvenPrefixOnly) {
    J j = sampleJournal();
    j.phase = "staging";
    // assets/b.png is the first write, c.txt the second.
    j.entries[2].candidateIdentity.reset();
    EXPECT_TRUE(decode(toJson(j)));
    J gap = sampleJournal();
    gap.phase = "staging";
    gap.entries[1].candidateIdentity.reset();
    Json object = toJson(gap);
    EXPECT_FALSE(decode(object));
    gap.phase = "prepared";
    EXPECT_FALSE(FileStore::encodeMutationJournal(gap));
}

TEST(FileStoreJournal, TargetPermissions) {
    J j = sampleJournal();
    j.entries[2].targetPermissions = 0644;  // 420
    j.entries[2].candidateIdentity->permissions = 0644;
    Json object = toJson(j);
    EXPECT_EQ(object["mutations"]["c.txt"]["targetPermissions"], "420");
    EXPECT_TRUE(decode(object));
    j.entries[2].candidateIdentity->permissions = 0600;
    EXPECT_FALSE(FileStore::encodeMutationJournal(j));
}

TEST(FileStoreJournal, EncoderRefusals) {
    J superseded = sampleJournal();
    superseded.phase = "superseded-secured";
    EXPECT_TRUE(FileStore::encodeMutationJournal(superseded));
    superseded.operationHandoff =
        FileStore::OperationHandoffRequest{operation(), Phase::source, {}};
    superseded.handoffCertificateAuthority = certificate(Phase::source);
    EXPECT_FALSE(FileStore::encodeMutationJournal(superseded));

    J prepared = sampleJournal();
    prepared.completedTargets = std::vector<FileStore::OperationHandoffTargetRecord>{};
    EXPECT_FALSE(FileStore::encodeMutationJournal(prepared));

    J noTombstone = sampleJournal();
    noTombstone.entries[0].tombstoneIdentity.reset();
    EXPECT_FALSE(FileStore::encodeMutationJournal(noTombstone));

    J strayTombstone = sampleJournal();
    strayTombstone.entries[1].tombstonePath = "x";
    EXPECT_FALSE(FileStore::encodeMutationJournal(strayTombstone));
}

TEST(FileStoreJournal, HistorySecuredWithHandoffCarriesCompletedTargets) {
    J j = sampleJournal();
    j.phase = "history-secured";
    j.operationHandoff = FileStore::OperationHandoffRequest{operation(), Phase::source, {}};
    EXPECT_FALSE(FileStore::encodeMutationJournal(j));
    using S = FileStore::MutationTopologyState;
    auto targets = FileStore::frozenCompletionTargets(
        j, {S::consumed, S::overtakenAfterMovement, S::consumed});
    ASSERT_TRUE(targets);
    j.completedTargets = targets;
    Json object = toJson(j);
    auto decoded = decode(object);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->completedTargets, targets);
    EXPECT_TRUE(FileStore::operationHandoffAggregateMatchesTargets(
        FileStore::OperationHandoffAggregate::contentChanged, *targets));
    object["completedTargets"]["c.txt"]["disposition"] = "not-moved";
    EXPECT_FALSE(decode(object));
    EXPECT_FALSE(FileStore::frozenCompletionTargets(j, {S::consumed, S::unconsumed, S::consumed}));
}

TEST(FileStoreJournal, MovedSupersessionTargets) {
    J j = sampleJournal();
    using S = FileStore::MutationTopologyState;
    auto targets = FileStore::frozenMovedSupersessionTargets(
        j, {S::consumed, S::unconsumed, S::exactSupersededBeforeMovement});
    ASSERT_TRUE(targets);
    EXPECT_EQ((*targets)[0].disposition, Disposition::landed);
    EXPECT_EQ((*targets)[1].disposition, Disposition::notMoved);
    EXPECT_EQ((*targets)[2].disposition, Disposition::supersededBeforeMovement);
    j.phase = "moved-superseded-secured";
    EXPECT_FALSE(FileStore::encodeMutationJournal(j));
    j.supersededTargets = targets;
    EXPECT_TRUE(decode(toJson(j)));
    // Nothing moved: not a moved supersession.
    EXPECT_FALSE(FileStore::frozenMovedSupersessionTargets(
        j, {S::unconsumed, S::unconsumed, S::exactSupersededBeforeMovement}));
    // An occupied absent write counts as superseded before movement.
    auto occupied = FileStore::frozenMovedSupersessionTargets(
        j, {S::consumed, S::expectedAbsentOccupied, S::unconsumed});
    ASSERT_TRUE(occupied);
    EXPECT_EQ((*occupied)[1].disposition, Disposition::supersededBeforeMovement);
    EXPECT_FALSE(
        FileStore::frozenMovedSupersessionTargets(j, {S::consumed, S::invalid, S::unconsumed}));
    EXPECT_FALSE(FileStore::frozenMovedSupersessionTargets(j, {S::consumed}));
}

TEST(FileStoreJournal, CandidateAndTombstoneNames) {
    const std::string tomb = FileStore::mutationTombstonePath(kTx, 3, digest('d'));
    EXPECT_EQ(tomb, ".dudodozo-tombstones/" + kTx + "/000003-" + digest('d') + ".deleted");
    EXPECT_TRUE(FileStore::validMutationTombstonePath(tomb, kTx, digest('d')));
    EXPECT_FALSE(FileStore::validMutationTombstonePath(tomb, kTx, digest('e')));
    const std::string seven = FileStore::mutationTombstonePath(kTx, 1'000'000, digest('d'));
    EXPECT_FALSE(FileStore::validMutationTombstonePath(seven, kTx, digest('d')));

    const std::string root =
        FileStore::mutationCandidatePath("deck.html", kTx, kAttempt, 0, digest('a'));
    EXPECT_EQ(root, ".dudodozo-mutation-stage-" + kTx + "-" + kAttempt + "-000000-" + digest('a') +
                        ".candidate");
    EXPECT_TRUE(
        FileStore::validMutationCandidatePath(root, "deck.html", kTx, kAttempt, 0, digest('a')));
    const std::string nested =
        FileStore::mutationCandidatePath("a/b/c.txt", kTx, kAttempt, 4, digest('a'));
    EXPECT_TRUE(nested.starts_with("a/b/.dudodozo-mutation-stage-"));
    std::string upperAttempt = kAttempt;
    for (char& c : upperAttempt)
        c = static_cast<char>(std::toupper(c));
    EXPECT_FALSE(FileStore::validMutationCandidatePath(
        FileStore::mutationCandidatePath("deck.html", kTx, upperAttempt, 0, digest('a')),
        "deck.html", kTx, upperAttempt, 0, digest('a')));
}

TEST(FileStoreHandoff, RequestsMustFitTheTransaction) {
    const FileStore::StableRootIdentity root{11, 12};
    using Request = FileStore::OperationHandoffRequest;
    EXPECT_TRUE(FileStore::operationHandoffRequestIsStructurallyValid(std::nullopt, kTx, root));
    EXPECT_TRUE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::source, {}}, kTx, root));
    EXPECT_FALSE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::source, {}}, kAttempt, root));
    EXPECT_FALSE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::source, {}}, kTx, {11, 13}));
    EXPECT_FALSE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::derived, {}}, kTx, root));
    EXPECT_TRUE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::derived, certificate(Phase::source)}, kTx, root));
    EXPECT_FALSE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::derived, certificate(Phase::derived)}, kTx, root));
    EXPECT_FALSE(FileStore::operationHandoffRequestIsStructurallyValid(
        Request{operation(), Phase::residual, certificate(Phase::source)}, kTx, root));
}

TEST(FileStoreHandoff, Codecs) {
    auto request =
        FileStore::OperationHandoffRequest{operation(), Phase::derived, certificate(Phase::source)};
    Json encoded = FileStore::encodeOperationHandoffRequest(request);
    EXPECT_EQ(FileStore::decodeOperationHandoffRequest(encoded), request);
    Json extra = encoded;
    extra["x"] = "y";
    EXPECT_FALSE(FileStore::decodeOperationHandoffRequest(extra));

    Json cert = FileStore::encodeOperationHandoffCertificateAuthority(certificate(Phase::source));
    EXPECT_TRUE(FileStore::decodeOperationHandoffCertificateAuthority(cert));
    Json wrongLeaf = cert;
    wrongLeaf["leafName"] = kTx + ".handoff-derived";
    EXPECT_FALSE(FileStore::decodeOperationHandoffCertificateAuthority(wrongLeaf));
    Json upper = cert;
    upper["transactionID"] = "0B7F3C1E-2F4A-4D55-9A0E-1C2B3D4E5F60";
    EXPECT_FALSE(FileStore::decodeOperationHandoffCertificateAuthority(upper));
    Json badCert = encoded;
    badCert["predecessorSourceCertificate"] = wrongLeaf;
    EXPECT_FALSE(FileStore::decodeOperationHandoffRequest(badCert));

    Json badReceipt = FileStore::encodeOperationWALAuthority(operation());
    badReceipt["receiptID"] = ".hidden";
    EXPECT_FALSE(FileStore::decodeOperationWALAuthority(badReceipt));

    Json identityObject{{"device", "1"}, {"inode", "2"}, {"sha256", digest('a')}};
    auto plain = FileStore::decodeOperationHandoffFileIdentity(identityObject);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->permissions);
    identityObject["permissions"] = "512";
    EXPECT_FALSE(FileStore::decodeOperationHandoffFileIdentity(identityObject));

    Json deleteTarget{{"action", "delete"},
                      {"disposition", "landed"},
                      {"expectedMissing", true},
                      {"predecessorTombstoneIdentity",
                       {{"device", "1"}, {"inode", "2"}, {"sha256", digest('a')}}}};
    EXPECT_TRUE(FileStore::decodeOperationHandoffTarget("a.txt", deleteTarget));
    EXPECT_FALSE(FileStore::decodeOperationHandoffTarget(".dudodozo-journal", deleteTarget));
    Json withCandidate = deleteTarget;
    withCandidate["candidateIdentity"] = deleteTarget["predecessorTombstoneIdentity"];
    EXPECT_FALSE(FileStore::decodeOperationHandoffTarget("a.txt", withCandidate));
    Json notMissing = deleteTarget;
    notMissing["expectedMissing"] = false;
    EXPECT_FALSE(FileStore::decodeOperationHandoffTarget("a.txt", notMissing));
}

TEST(FileStoreHandoff, AggregatesAndMovement) {
    auto target = [](Disposition d) {
        FileStore::OperationHandoffTargetRecord r;
        r.disposition = d;
        return r;
    };
    using A = FileStore::OperationHandoffAggregate;
    EXPECT_TRUE(FileStore::operationHandoffAggregateMatchesTargets(A::landed, {}));
    EXPECT_FALSE(FileStore::operationHandoffAggregateMatchesTargets(A::contentChanged, {}));
    EXPECT_FALSE(FileStore::operationHandoffAggregateMatchesTargets(
        A::superseded,
        {target(Disposition::supersededBeforeMovement), target(Disposition::notMoved)}));
    EXPECT_TRUE(FileStore::operationHandoffAggregateMatchesTargets(
        A::superseded,
        {target(Disposition::supersededBeforeMovement), target(Disposition::landed)}));

    FileStore::OperationHandoffCertificateRecord record;
    record.targets = {target(Disposition::supersededBeforeMovement), target(Disposition::notMoved)};
    EXPECT_FALSE(FileStore::operationHandoffIncludesMovement(record));
    record.targets.push_back(target(Disposition::supersededAfterMovement));
    EXPECT_TRUE(FileStore::operationHandoffIncludesMovement(record));
}

}  // namespace
}  // namespace dudodozo
