#include "coordinator/history/CoordinatorOperationClaims.h"

#include <algorithm>
#include <charconv>

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Phase = OperationHandoffPhase;

namespace {

bool allowedExpectedPhases(const std::vector<Phase>& expected) {
    static const std::vector<std::vector<Phase>> allowed = {
        {Phase::source}, {Phase::source, Phase::derived}, {Phase::residual}};
    return std::find(allowed.begin(), allowed.end(), expected) != allowed.end();
}

std::optional<std::vector<Phase>> phaseList(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<Phase> out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        auto phase = parseOperationHandoffPhase(item.get<std::string>());
        if (!phase) return std::nullopt;
        out.push_back(*phase);
    }
    return out;
}

Json phaseWords(const std::vector<Phase>& phases) {
    Json out = Json::array();
    for (Phase phase : phases)
        out.push_back(std::string(toString(phase)));
    return out;
}

bool exactlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (auto key : keys) {
        if (!object.contains(std::string(key))) return false;
    }
    return true;
}

}  // namespace

bool validTerminalDisposition(std::string_view disposition) {
    return disposition == "content-changed" || disposition == "superseded" ||
           disposition == "post-certificate-superseded" ||
           disposition == "pre-certificate-superseded";
}

std::optional<std::uint64_t> decodeDecimal64(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<Json> encodeOperationHandoffClaim(
    const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates,
    const std::vector<Phase>& expectedPhases,
    const std::optional<std::string>& terminalDisposition) {
    if (!allowedExpectedPhases(expectedPhases)) return std::nullopt;
    std::vector<Phase> phases;
    for (const auto& certificate : certificates)
        phases.push_back(certificate.authority.phase);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        for (std::size_t j = i + 1; j < phases.size(); ++j) {
            if (phases[i] == phases[j]) return std::nullopt;
        }
    }
    if (!std::is_sorted(phases.begin(), phases.end())) return std::nullopt;
    if (phases.size() > expectedPhases.size() ||
        !std::equal(phases.begin(), phases.end(), expectedPhases.begin())) {
        return std::nullopt;
    }
    if (terminalDisposition && !validTerminalDisposition(*terminalDisposition)) return std::nullopt;
    if (!terminalDisposition && certificates.empty()) return std::nullopt;

    Json list = Json::array();
    for (const auto& certificate : certificates) {
        const auto& a = certificate.authority;
        list.push_back(Json{{"phase", std::string(toString(a.phase))},
                            {"transactionID", a.transactionID},
                            {"leafName", a.leafName},
                            {"leafDevice", std::to_string(a.leafDevice)},
                            {"leafInode", std::to_string(a.leafInode)},
                            {"sha256", a.sha256}});
    }
    Json claim = {{"phases", phaseWords(phases)},
                  {"expectedPhases", phaseWords(expectedPhases)},
                  {"certificates", std::move(list)}};
    if (terminalDisposition) {
        claim["terminal"] = {{"phase", phases.empty() ? std::string("prepared")
                                                      : std::string(toString(phases.back()))},
                             {"disposition", *terminalDisposition}};
    }
    return claim;
}

std::optional<Json> bindOperationReceiptAuthority(
    Json body, const FileStore::OperationWALAuthority& operation,
    const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates,
    const std::vector<Phase>& expectedPhases,
    const std::optional<std::string>& terminalDisposition) {
    auto claim = encodeOperationHandoffClaim(certificates, expectedPhases, terminalDisposition);
    if (!claim) return std::nullopt;
    body["_operationWALAuthority"] = FileStore::encodeOperationWALAuthority(operation);
    body["_operationHandoffClaim"] = std::move(*claim);
    return body;
}

std::optional<ReceiptOperationHandoffClaim> decodeOperationHandoffClaim(
    const Json& claim, const FileStore::OperationWALAuthority& operation) {
    if (!claim.is_object()) return std::nullopt;
    const bool terminal = claim.contains("terminal");
    if (!exactlyKeys(claim, {"phases", "expectedPhases", "certificates"}) &&
        !exactlyKeys(claim, {"phases", "expectedPhases", "certificates", "terminal"})) {
        return std::nullopt;
    }
    ReceiptOperationHandoffClaim out;
    auto phases = phaseList(claim.at("phases"));
    auto expected = phaseList(claim.at("expectedPhases"));
    const Json& certificates = claim.at("certificates");
    if (!phases || !expected || !certificates.is_array() || certificates.size() != phases->size() ||
        !allowedExpectedPhases(*expected)) {
        return std::nullopt;
    }
    out.phases = *phases;
    out.expectedPhases = *expected;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const Json& item = certificates[i];
        if (!exactlyKeys(item, {"phase", "transactionID", "leafName", "leafDevice", "leafInode",
                                "sha256"})) {
            return std::nullopt;
        }
        for (const auto& [key, value] : item.items()) {
            if (!value.is_string()) return std::nullopt;
        }
        FileStore::OperationHandoffCertificateAuthority a;
        a.operation = operation;
        auto phase = parseOperationHandoffPhase(item.at("phase").get<std::string>());
        auto device = decodeDecimal64(item.at("leafDevice"));
        auto inode = decodeDecimal64(item.at("leafInode"));
        if (!phase || *phase != out.phases[i] || !device || !inode) return std::nullopt;
        a.phase = *phase;
        a.transactionID = item.at("transactionID").get<std::string>();
        a.leafName = item.at("leafName").get<std::string>();
        a.leafDevice = *device;
        a.leafInode = *inode;
        a.sha256 = item.at("sha256").get<std::string>();
        if (!FileStore::isLowerHexDigest(a.sha256)) return std::nullopt;
        out.certificates.push_back(std::move(a));
    }
    if (terminal) {
        const Json& t = claim.at("terminal");
        if (!exactlyKeys(t, {"phase", "disposition"}) || !t.at("phase").is_string() ||
            !t.at("disposition").is_string()) {
            return std::nullopt;
        }
        std::string phase = t.at("phase").get<std::string>();
        std::string disposition = t.at("disposition").get<std::string>();
        const std::string last =
            out.phases.empty() ? std::string("prepared") : std::string(toString(out.phases.back()));
        if (phase != last || !validTerminalDisposition(disposition)) return std::nullopt;
        out.terminalPhase = std::move(phase);
        out.terminalDisposition = std::move(disposition);
    } else if (out.phases.empty()) {
        return std::nullopt;
    }
    return out;
}

bool receiptClaimsOperationWAL(const Json& receipt,
                               const FileStore::OperationWALAuthority& authority) {
    if (!receipt.is_object()) return false;
    auto found = receipt.find("_operationWALAuthority");
    if (found == receipt.end()) return false;
    auto decoded = FileStore::decodeOperationWALAuthority(*found);
    return decoded && *decoded == authority;
}

std::optional<std::map<std::string, FileStore::WritePrecondition>>
contentHandoffCandidatePreconditions(const FileStore::OperationHandoffCertificateRecord& record,
                                     const std::string& receiptID,
                                     const std::map<std::string, std::string>& expected,
                                     Phase phase) {
    if (phase == Phase::residual || record.authority.phase != phase ||
        record.authority.transactionID != receiptID || record.targets.size() != expected.size()) {
        return std::nullopt;
    }
    std::map<std::string, FileStore::WritePrecondition> out;
    auto want = expected.begin();
    for (const auto& target : record.targets) {
        if (target.path != want->first) return std::nullopt;
        if (target.action == FileStore::FileMutationAction::delete_) {
            if (want->second != "missing" || !target.expectedMissing) return std::nullopt;
            out.emplace(target.path, FileStore::WritePrecondition::absent());
        } else {
            const auto& candidate = target.candidateIdentity;
            if (!candidate || candidate->sha256 != want->second) return std::nullopt;
            out.emplace(target.path,
                        candidate->permissions
                            ? FileStore::WritePrecondition::exact(
                                  candidate->device, candidate->inode, candidate->sha256,
                                  *candidate->permissions)
                            : FileStore::WritePrecondition::exact(
                                  candidate->device, candidate->inode, candidate->sha256));
        }
        ++want;
    }
    return out;
}

}  // namespace dudodozo::CoordinatorCore
