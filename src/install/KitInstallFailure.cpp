#include "install/KitInstallFailure.h"

#include <array>
#include <utility>

#include "platform/PathText.h"

namespace dudodozo {
namespace {

constexpr std::array<std::pair<KitInstallOperation, std::string_view>, 14> kOperations{{
    {KitInstallOperation::preflight, "preflight"},
    {KitInstallOperation::lock, "lock"},
    {KitInstallOperation::recover, "recover"},
    {KitInstallOperation::manifest, "manifest"},
    {KitInstallOperation::stage, "stage"},
    {KitInstallOperation::copy, "copy"},
    {KitInstallOperation::validate, "validate"},
    {KitInstallOperation::journal, "journal"},
    {KitInstallOperation::durability, "durability"},
    {KitInstallOperation::swap, "swap"},
    {KitInstallOperation::postflight, "postflight"},
    {KitInstallOperation::lkg, "lkg"},
    {KitInstallOperation::rollback, "rollback"},
    {KitInstallOperation::cleanup, "cleanup"},
}};

constexpr std::size_t kMaxDiagnosticBytes = 512;

}  // namespace

std::string toString(KitInstallOperation operation) {
    for (const auto& [value, raw] : kOperations) {
        if (value == operation) return std::string(raw);
    }
    return {};
}

std::optional<KitInstallOperation> parseKitInstallOperation(std::string_view raw) {
    for (const auto& [value, name] : kOperations) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

std::string toString(KitInstallDisposition disposition) {
    switch (disposition) {
        case KitInstallDisposition::unchanged:
            return "unchanged";
        case KitInstallDisposition::installed:
            return "installed";
        case KitInstallDisposition::refreshed:
            return "refreshed";
        case KitInstallDisposition::repaired:
            return "repaired";
        case KitInstallDisposition::rolledBack:
            return "rolledBack";
    }
    return {};
}

std::optional<KitInstallFailure::RetentionDiagnostic>
KitInstallFailure::RetentionDiagnostic::withUnexpectedRelativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{.maxBytes = kMaxDiagnosticBytes};
    if (!kRule.accepts(path)) return std::nullopt;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    // Unicode line and paragraph separators and C1 controls are line breaks and controls too.
    if (path.find("\xe2\x80\xa8") != std::string_view::npos ||
        path.find("\xe2\x80\xa9") != std::string_view::npos) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (static_cast<unsigned char>(path[i]) == 0xc2 &&
            static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(path[i + 1]) <= 0x9f) {
            return std::nullopt;
        }
    }
    return RetentionDiagnostic(std::string(path));
}

KitInstallFailure::KitInstallFailure(KitInstallOperation operation, std::string member,
                                     std::string detail,
                                     std::optional<RetentionReason> retentionReason,
                                     std::optional<RetentionDiagnostic> retentionDiagnostic)
    : operation_(operation),
      member_(std::move(member)),
      detail_(std::move(detail)),
      retentionReason_(retentionReason),
      retentionDiagnostic_(retentionReason ? std::move(retentionDiagnostic) : std::nullopt) {}

KitInstallFailure KitInstallFailure::keepingCopies(KitInstallOperation operation,
                                                   std::string member, std::string detail,
                                                   std::string_view unexpectedRelativePath) {
    return KitInstallFailure(
        operation, std::move(member), std::move(detail), RetentionReason::keepExistingCopies,
        unexpectedRelativePath.empty()
            ? std::nullopt
            : RetentionDiagnostic::withUnexpectedRelativePath(unexpectedRelativePath));
}

std::string KitInstallFailure::description() const {
    return toString(operation_) + " " + (member_.empty() ? std::string("toolkit") : member_) +
           ": " + detail_;
}

std::string KitInstallError::localizedDescription() const {
    if (const auto* f = failure()) return f->description();
    return std::get<platform::Error>(value).message;
}

KitInstallFailure KitInstallError::orFailure(KitInstallOperation operation,
                                             const std::string& member) const {
    if (const auto* f = failure()) return *f;
    return KitInstallFailure(operation, member, std::get<platform::Error>(value).message);
}

}  // namespace dudodozo
