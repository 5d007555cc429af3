// Helpers for the operation-log suites: publishing an operation record and planting handoff
// certificates the way the store lays them out.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "store/FileStore.h"
#include "store/StoreTestSupport.h"

namespace dudodozo::storetest {

using Phase = FileStore::OperationHandoffPhase;
using Disposition = FileStore::OperationHandoffDisposition;
using Aggregate = FileStore::OperationHandoffAggregate;
using WALAuthority = FileStore::OperationWALAuthority;
using CertificateAuthority = FileStore::OperationHandoffCertificateAuthority;
using Target = FileStore::OperationHandoffTargetRecord;

inline std::string newReceipt() {
    return platform::randomUUID().value();
}

inline WALAuthority publish(const Deck& deck, const std::string& receipt,
                            const std::string& data = "record") {
    auto root = rootOf(deck.root);
    auto result = FileStore::publishOperationWAL(deck.path(), receipt, platform::toBytes(data),
                                                 root.device, root.inode);
    EXPECT_EQ(result.kind, FileStore::OperationWALPublication::Kind::published);
    return result.authority;
}

inline Target landedWrite(const std::string& path, const std::string& content) {
    Target t;
    t.path = path;
    t.action = FileStore::FileMutationAction::write;
    t.disposition = Disposition::landed;
    t.candidateIdentity = FileStore::OperationHandoffFileIdentity{1, 2, sha(content), std::nullopt};
    return t;
}

// Writes a certificate of the given phase for operation into the operations folder, with its own
// node recorded, and answers its authority.
inline CertificateAuthority plantCertificate(
    const Deck& deck, const WALAuthority& operation, Phase phase,
    std::vector<Target> targets = {landedWrite("deck.html", "x")},
    Aggregate aggregate = Aggregate::landed,
    std::optional<CertificateAuthority> predecessor = std::nullopt) {
    std::string leaf = FileStore::operationHandoffCertificateLeaf(operation.receiptID, phase);
    auto path = deck / ".dudodozo-operations" / leaf;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    FileStore::OperationHandoffRequest request{operation, phase, predecessor};
    auto bytes = FileStore::operationHandoffCertificateData(
        request, operation.receiptID, leaf, {st.st_dev, st.st_ino}, aggregate, targets);
    EXPECT_TRUE(bytes.has_value());
    if (bytes) {
        EXPECT_EQ(::write(fd, bytes->data(), bytes->size()), ssize_t(bytes->size()));
    }
    ::close(fd);
    return CertificateAuthority{operation,
                                phase,
                                operation.receiptID,
                                leaf,
                                static_cast<std::uint64_t>(st.st_dev),
                                static_cast<std::uint64_t>(st.st_ino),
                                bytes ? platform::sha256Hex(*bytes) : ""};
}

}  // namespace dudodozo::storetest
