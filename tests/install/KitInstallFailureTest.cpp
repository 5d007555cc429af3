#include <gtest/gtest.h>

#include "install/KitInstallFailure.h"

namespace dudodozo {
namespace {

using Diagnostic = KitInstallFailure::RetentionDiagnostic;

TEST(KitInstallFailure, DescriptionNamesOperationMemberAndDetail) {
    EXPECT_EQ(KitInstallFailure(KitInstallOperation::manifest, "", "x").description(),
              "manifest toolkit: x");
    EXPECT_EQ(KitInstallFailure(KitInstallOperation::manifest, "dudodozo-release.json",
                                "release-sequence-collision")
                  .description(),
              "manifest dudodozo-release.json: release-sequence-collision");
}

TEST(KitInstallFailure, OperationRawValuesAreTheCaseNames) {
    for (auto op :
         {KitInstallOperation::preflight, KitInstallOperation::lock, KitInstallOperation::recover,
          KitInstallOperation::manifest, KitInstallOperation::stage, KitInstallOperation::copy,
          KitInstallOperation::validate, KitInstallOperation::journal,
          KitInstallOperation::durability, KitInstallOperation::swap,
          KitInstallOperation::postflight, KitInstallOperation::lkg, KitInstallOperation::rollback,
          KitInstallOperation::cleanup}) {
        EXPECT_EQ(parseKitInstallOperation(toString(op)), op);
    }
    EXPECT_EQ(toString(KitInstallOperation::durability), "durability");
    EXPECT_EQ(parseKitInstallOperation("Preflight"), std::nullopt);
    EXPECT_EQ(toString(KitInstallDisposition::rolledBack), "rolledBack");
}

TEST(KitInstallFailure, DiagnosticAcceptsOnlySafeRelativePaths) {
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"extra.txt", true},
        {"a/b/c.txt", true},
        {".DS_Store", true},
        {std::string(512, 'x'), true},
        {std::string(513, 'x'), false},
        {"", false},
        {"a//b", false},
        {"/a", false},
        {"a/", false},
        {"a/./b", false},
        {"../a", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Diagnostic::withUnexpectedRelativePath(c.path).has_value(), c.accepted)
            << "path: " << c.path;
    }
}

TEST(KitInstallFailure, DiagnosticNeedsARetentionReason) {
    auto diagnostic = Diagnostic::withUnexpectedRelativePath("extra.txt");
    KitInstallFailure without(KitInstallOperation::preflight, "/k", "d", std::nullopt, diagnostic);
    EXPECT_EQ(without, KitInstallFailure(KitInstallOperation::preflight, "/k", "d"));
    EXPECT_FALSE(without.retentionDiagnostic());

    auto kept =
        KitInstallFailure::keepingCopies(KitInstallOperation::preflight, "/k", "d", "extra.txt");
    ASSERT_TRUE(kept.retentionDiagnostic());
    EXPECT_EQ(kept.retentionDiagnostic()->unexpectedRelativePath(), "extra.txt");
    EXPECT_NE(kept, without);
    // An unsafe path keeps the retention but drops the diagnostic.
    auto unsafe =
        KitInstallFailure::keepingCopies(KitInstallOperation::preflight, "/k", "d", "a\nb");
    EXPECT_TRUE(unsafe.retentionReason());
    EXPECT_FALSE(unsafe.retentionDiagnostic());
}

}  // namespace
}  // namespace dudodozo
