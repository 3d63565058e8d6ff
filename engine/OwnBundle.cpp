#include "engine/OwnBundle.h"

#include "bundle/RefusalNote.h"
#include "bundle/SentRecord.h"
#include "bundle/UnfinishedSend.h"
#include "common/FileDigest.h"
#include "engine/TransferHistory.h"
#include "engine/WithdrawalText.h"
#include "pairing/DevicePairing.h"
#include "share/Dropping.h"
#include "share/Sharing.h"
#include "storage/BucketRecord.h"
#include "storage/BucketVersions.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <stdexcept>

namespace kestrow {

TOwnBundleState LookAfterOwnBundle(const TStorageConfig& config, const TSweepOptions& options) {
    TOwnBundleState state = TendOwnBundle(config, options);
    // A send withdrawn with its computer reads so in the history; its words
    // are what the look tells.
    for (const TSentBundle& sent : state.Withdrawn) {
        try {
            const std::string bundleId = Md5Hex(sent.Manifest);
            const std::vector<std::string> names = RecordWithdrawalOfSend(bundleId, WithdrawnHistoryText(sent));
            state.WithdrawnTexts.push_back(WithdrawnSendText(sent, names));
        } catch (const std::runtime_error&) {
            state.WithdrawnTexts.push_back(WithdrawnSendText(sent, {}));
        }
    }
    if (state.Refusal) {
        // The history is a record for the user; a look never fails for it.
        try {
            RecordRefusalOfSend(state.Refusal->BundleId, RefusalText(*state.Refusal));
        } catch (const std::runtime_error&) {
        }
    }
    return state;
}

namespace {

// A bundle of ours is looked at for its expiry from this age on, by this
// computer's clock: a few minutes before its 60, so that a clock a little
// behind the server's does not make it wait for the next sweep.
constexpr std::chrono::minutes ExpiryLookAge{55};

std::vector<TSentBundle> OwnSentRecords() {
    std::vector<TSentBundle> records = LoadLaneSentBundles();
    if (std::optional<TSentBundle> own = LoadSentBundle(ThisComputerKeyName())) {
        records.push_back(*own);
    }
    return records;
}

} // namespace

bool SweepIsDue(const TStorageConfig& config, TUtcTime now) {
    const TBucketRecord record = BucketRecordOf(config);
    if (record.SweptAt == TUtcTime{} || now - record.SweptAt >= SweepInterval || record.SweptAt > now) {
        return true;
    }
    for (const TSentBundle& sent : OwnSentRecords()) {
        if (!sent.Gone && (sent.Pending || sent.WithdrawOlder || now - sent.UploadedAt >= ExpiryLookAge)) {
            return true;
        }
    }
    // A send cut short since the last sweep (killed, say) left its upload.
    const std::optional<TUnfinishedSend> unfinished = LoadUnfinishedSend();
    return unfinished && unfinished->StartedAt >= record.SweptAt;
}

bool OwnBundleMayWait() {
    const std::vector<TSentBundle> records = OwnSentRecords();
    return std::any_of(records.begin(), records.end(), [](const TSentBundle& sent) { return !sent.Gone; });
}

TOwnBundleState LookAfterBucketCorner(const TStorageConfig& config, TUtcTime now, TCornerLook look,
                                      const TSweepOptions& given) {
    // Whatever a look reads of ours past its time goes, as the expiry would.
    TSweepOptions options = given;
    options.Expire = true;
    if (SweepIsDue(config, now)) {
        // Before the first delete: versions are deleted with the bucket's objects.
        (void)LearnBucketVersioning(config);
        const TOwnBundleState state = LookAfterOwnBundle(config, options);
        int sharesRemoved = 0;
        std::string ignored;
        (void)SweepExpiredShares(config, sharesRemoved, ignored);
        (void)SweepExpiredDrops(config, sharesRemoved, ignored);
        (void)UpdateBucketRecord(config, [&](TBucketRecord& record) { record.SweptAt = now; });
        return state;
    }
    TendUnfinishedSend(config, options);
    if (look == TCornerLook::clAlways || OwnBundleMayWait()) {
        options.Listings = false;
        return LookAfterOwnBundle(config, options);
    }
    return TOwnBundleState();
}

} // namespace kestrow
