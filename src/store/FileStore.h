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

#include "store/FileStoreAuthoredRender.h"
#include "store/FileStoreAuthority.h"
#include "store/FileStoreCore.h"
#include "store/FileStoreEndings.h"
#include "store/FileStoreEvidence.h"
#include "store/FileStoreExactHistory.h"
#include "store/FileStoreFeedback.h"
#include "store/FileStoreFence.h"
#include "store/FileStoreGit.h"
#include "store/FileStoreGitPolicy.h"
#include "store/FileStoreHandoff.h"
#include "store/FileStoreHandoffCertificates.h"
#include "store/FileStoreHandoffPublication.h"
#include "store/FileStoreHistory.h"
#include "store/FileStoreHistoryFinish.h"
#include "store/FileStoreJournal.h"
#include "store/FileStoreLanding.h"
#include "store/FileStoreMutate.h"
#include "store/FileStoreOperationLog.h"
#include "store/FileStorePendingHistory.h"
#include "store/FileStorePendingRecords.h"
#include "store/FileStorePrepared.h"
#include "store/FileStorePreparedPublication.h"
#include "store/FileStorePrimitives.h"
#include "store/FileStorePrivateFeedback.h"
#include "store/FileStoreRecovery.h"
#include "store/FileStoreRootBound.h"
#include "store/FileStoreSecured.h"
#include "store/FileStoreSession.h"
#include "store/FileStoreTopology.h"
#include "store/FileStoreTypes.h"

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
