#pragma once

#include "bundle/Send.h"
#include "bundle/TransferProgress.h"
#include "storage/StorageConfig.h"
#include "zip/ArchiveExtractor.h"

#include <string>
#include <vector>

namespace kestrow {

// What a poll received from this computer's drops.
struct TDropReceipt {
    // joDone: files were placed (Items); joRefused: only refusals to tell;
    // joNothingToDo; joFailed: a placing failed (ErrorText), tried again at
    // the next poll.
    TJobOutcome Outcome = TJobOutcome::joNothingToDo;
    std::string ErrorText;
    TExtractedItems Items;
    // A file that will never be placed, in the user's words: a name that the
    // archive's rules refuse, a file past the drop's limit, one that does not
    // open. Its objects are gone.
    std::vector<std::string> Refusals;
};

// Receives what this computer's drops hold, as a poll does beside the
// bundles, at the cost of nothing while it has no drop, and of one read of a
// doorbell per drop (If-None-Match) while nothing rang. A rung doorbell lists
// the drop's prefix; each file whose record stands and whose objects are all
// there with their lengths is fetched, checked (its digests, or its seal) and
// written beside its place under a hidden part name; then all of them go in
// place at once with the placing of the bundles (the journal, the same-name
// rules, the Trash), and their objects leave the bucket. Names from the page
// pass the archive's rules. A drop past its time gets one last look, then its
// prefix is emptied and its record goes; a placing that a killed run left is
// finished first. Only a holder of the receiver lock may call it.
TDropReceipt ReceiveDrops(const TStorageConfig& config, const std::string& targetFolder, TTransferProgress& context,
                          TSameNames sameNames = TSameNames::snReplace);

// The owner a drop's placing goes under in the placing's record and the
// journal: never a key name of a computer (it holds a "/").
std::string DropOwnerName(const std::string& dropId);
bool IsDropOwnerName(const std::string& owner);

} // namespace kestrow
