// FileStore: the deck store's single entry point, a namespace of functions without instance state.
// Every deck write, every read that must not see a half-landed write, every recovery and every
// export publication passes through it.
//
// How the namespace is split. Each concern declares its part of namespace dudodozo::FileStore in
// its own header and implements it in its own .cpp files; the shared value types, reserved names
// and limits are FileStoreTypes.h. A concern's header includes the concerns whose types it names;
// its .cpp includes the concerns it calls. Steps that only a concern itself uses are declared in
// the FileStore<Concern>Internal.h beside it. This header gathers every public concern, so that a
// caller outside the store writes FileStore::x with one include.
//
// Who owns which concern:
// - deck store transactions (transaction/): Types, Core, Authority, Feedback, Handoff, Journal,
//   Topology, Evidence, Secured, Landing, Endings, PendingHistory, Prepared, Recovery, Mutate,
//   Fence, and GitPolicy (the store's questions to the deck git services, in one place);
// - the operation log and history publication (publication/): Primitives, Session, History,
//   HandoffCertificates, HandoffPublication, OperationLog, Git, PendingRecords, PrivateFeedback,
//   ExactHistory, HistoryFinish, PreparedPublication;
// - the deck source model (source/): RootBound (the root-bound read of one file) and
//   AuthoredRender (authored render captures, graph and materializer).
// A name is declared by one concern only; overloads of one name live in the same concern.
//
// Thread safety: nothing here keeps instance state; see each concern for what it requires of the
// store lock (FileStore::storeLock).
#pragma once

#include "store/publication/FileStoreExactHistory.h"
#include "store/publication/FileStoreGit.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreHandoffPublication.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreHistoryFinish.h"
#include "store/publication/FileStoreOperationLog.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/publication/FileStorePreparedPublication.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStorePrivateFeedback.h"
#include "store/publication/FileStoreSession.h"
#include "store/source/FileStoreAuthoredRender.h"
#include "store/source/FileStoreRootBound.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreEndings.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/transaction/FileStoreFeedback.h"
#include "store/transaction/FileStoreFence.h"
#include "store/transaction/FileStoreGitPolicy.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStoreMutate.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/transaction/FileStorePrepared.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/transaction/FileStoreSecured.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"
