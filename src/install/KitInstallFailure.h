// KitInstallFailure: the one failure value of every toolkit installer operation (verification,
// install, recovery, rollback), naming the step that failed, the member concerned and why, and
// whether the user must keep the existing toolkit copies. KitInstallDisposition: what a
// successful install or rollback did.
//
// Plain values: safe to copy and to use from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Error.h"

namespace dudodozo {

// The step in which a failure arose; the raw values are the case names.
enum class KitInstallOperation {
    preflight,
    lock,
    recover,
    manifest,
    stage,
    copy,
    validate,
    journal,
    durability,
    swap,
    postflight,
    lkg,
    rollback,
    cleanup,
};

std::string toString(KitInstallOperation operation);
std::optional<KitInstallOperation> parseKitInstallOperation(std::string_view raw);

// The outcome of a successful install or rollback; the raw values are the case names.
enum class KitInstallDisposition { unchanged, installed, refreshed, repaired, rolledBack };

std::string toString(KitInstallDisposition disposition);

class KitInstallFailure {
  public:
    enum class RetentionReason { keepExistingCopies };

    // The one unexpected item behind a retention.
    class RetentionDiagnostic {
      public:
        // A diagnostic for a path that is non-empty, at most 512 bytes, free of control and line
        // feed characters, and whose "/"-separated components are all non-empty and none "." or
        // ".."; nullopt for any other path.
        static std::optional<RetentionDiagnostic> withUnexpectedRelativePath(std::string_view path);

        const std::string& unexpectedRelativePath() const { return path_; }
        bool operator==(const RetentionDiagnostic&) const = default;

      private:
        explicit RetentionDiagnostic(std::string path) : path_(std::move(path)) {}
        std::string path_;
    };

    // A diagnostic is kept only together with a retention reason.
    KitInstallFailure(KitInstallOperation operation, std::string member, std::string detail,
                      std::optional<RetentionReason> retentionReason = std::nullopt,
                      std::optional<RetentionDiagnostic> retentionDiagnostic = std::nullopt);

    // The failure that keeps the copies, with a diagnostic made from unexpectedRelativePath when
    // that path qualifies.
    static KitInstallFailure keepingCopies(KitInstallOperation operation, std::string member,
                                           std::string detail,
                                           std::string_view unexpectedRelativePath = {});

    KitInstallOperation operation() const { return operation_; }
    const std::string& member() const { return member_; }
    const std::string& detail() const { return detail_; }
    const std::optional<RetentionReason>& retentionReason() const { return retentionReason_; }
    const std::optional<RetentionDiagnostic>& retentionDiagnostic() const {
        return retentionDiagnostic_;
    }

    // "<operation> <member, or toolkit when empty>: <detail>".
    std::string description() const;

    bool operator==(const KitInstallFailure&) const = default;

  private:
    KitInstallOperation operation_;
    std::string member_;
    std::string detail_;
    std::optional<RetentionReason> retentionReason_;
    std::optional<RetentionDiagnostic> retentionDiagnostic_;
};

// What an installer step can fail with: its own failure, or a platform error passed through
// unchanged for the caller to classify.
struct KitInstallError {
    std::variant<KitInstallFailure, platform::Error> value;

    KitInstallError(KitInstallFailure failure) : value(std::move(failure)) {}
    KitInstallError(platform::Error error) : value(std::move(error)) {}

    const KitInstallFailure* failure() const { return std::get_if<KitInstallFailure>(&value); }
    // The failure's description or the platform error's text.
    std::string localizedDescription() const;
    // The failure itself, or (operation, member, the platform error's text).
    KitInstallFailure orFailure(KitInstallOperation operation, const std::string& member) const;
};

template <class T = void>
using KitResult = std::expected<T, KitInstallError>;

inline std::unexpected<KitInstallError> failKit(KitInstallFailure failure) {
    return std::unexpected(KitInstallError(std::move(failure)));
}
inline std::unexpected<KitInstallError> failKit(platform::Error error) {
    return std::unexpected(KitInstallError(std::move(error)));
}
inline std::unexpected<KitInstallError> failKit(KitInstallError error) {
    return std::unexpected(std::move(error));
}

// The sentence every refusal that keeps the copies ends with.
inline constexpr std::string_view kKeepCopiesAdvice =
    " Keep these toolkit copies. Move the extra files or recovery folder to a separate backup "
    "location, then reopen corvantis and try again.";

}  // namespace dudodozo
