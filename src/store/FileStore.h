// FileStore: the deck store's single entry point, a type without instances whose interface is
// entirely static. Every deck write, every read that must not see a half-landed write, every
// recovery and every export publication passes through it.
//
// How the definition is split. FileStore is one struct assembled from concern structs, each
// declared in its own header and implemented in its own .cpp files:
//
//     struct FileStore final : FileStoreCore, FileStoreAuthority, ... {};
//
// Every concern derives virtually from FileStoreTypes (the shared value types, reserved names
// and limits), so a type declared there is FileStore::WritePrecondition wherever it is used, and
// a static member or nested type of any concern is reachable as FileStore::x. A concern's .cpp
// includes this header and calls its neighbours as FileStore::x; a concern's header names only
// FileStoreTypes and its own members. A name must be declared by one concern only (two concerns
// declaring the same name make every use ambiguous, which the compiler reports); overloads of one
// name live in the same concern.
//
// Who owns which concern:
// - deck store transactions: FileStoreTypes, FileStoreCore, FileStoreAuthority,
//   FileStorePrimitives, FileStoreSession, FileStoreFeedback, FileStoreHandoff,
//   FileStoreJournal, FileStoreTopology, FileStoreEvidence, FileStoreSecured, FileStoreLanding,
//   FileStoreEndings, FileStorePendingHistory, FileStorePrepared, FileStoreRecovery,
//   FileStoreMutate, FileStoreFence, and FileStoreGitPolicy (the store's questions to the deck
//   git services, in one place);
// - the operation log and history publication: FileStoreHistory, FileStoreHandoffCertificates,
//   FileStoreHandoffPublication, FileStoreOperationLog, FileStoreGit, FileStorePendingRecords,
//   FileStorePrivateFeedback, FileStoreExactHistory, FileStoreHistoryFinish,
//   FileStorePreparedPublication;
// - the deck source model: FileStoreRootBound (the root-bound read of one file) and
//   FileStoreAuthoredRender (authored render captures, graph and materializer).
// To add a concern: declare it in a new header and add it to the list below.
//
// Thread safety: no member keeps instance state; see each concern for what it requires of the
// store lock (FileStoreCore::storeLock).
#pragma once

#include "store/source/FileStoreAuthoredRender.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreEndings.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/publication/FileStoreExactHistory.h"
#include "store/transaction/FileStoreFeedback.h"
#include "store/transaction/FileStoreFence.h"
#include "store/publication/FileStoreGit.h"
#include "store/transaction/FileStoreGitPolicy.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreHandoffPublication.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreHistoryFinish.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStoreMutate.h"
#include "store/publication/FileStoreOperationLog.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/transaction/FileStorePrepared.h"
#include "store/publication/FileStorePreparedPublication.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStorePrivateFeedback.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/source/FileStoreRootBound.h"
#include "store/transaction/FileStoreSecured.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

struct FileStore final : FileStoreCore,
                         FileStoreAuthority,
                         FileStorePrimitives,
                         FileStoreSession,
                         FileStoreFeedback,
                         FileStoreRootBound,
                         FileStoreAuthoredRender,
                         FileStoreHandoff,
                         FileStoreJournal,
                         FileStoreTopology,
                         FileStoreEvidence,
                         FileStoreSecured,
                         FileStoreLanding,
                         FileStoreEndings,
                         FileStorePendingHistory,
                         FileStorePrepared,
                         FileStoreRecovery,
                         FileStoreMutate,
                         FileStoreFence,
                         FileStoreGitPolicy,
                         FileStoreHistory,
                         virtual FileStoreHandoffCertificates,
                         FileStoreOperationLog,
                         FileStoreGit,
                         FileStorePendingRecords,
                         FileStorePrivateFeedback,
                         FileStoreExactHistory,
                         FileStoreHistoryFinish,
                         FileStoreHandoffPublication,
                         FileStorePreparedPublication {
    FileStore() = delete;
};

}  // namespace dudodozo
