/*
 * Learns what a bucket honours by sending real requests against a fresh probe key, then turns the
 * findings into translated lines. CheckBucket first probes the addressing, then loads the bucket's
 * record and fills it through TCheckRequests. TCheckRequests sends each request once, keeps its
 * raw status and takes the clock skew from the first dated answer. CheckObjectRights must run
 * before the multipart, link, version and lifecycle steps, since it writes the key they use.
 * Cancellation is carried in TBucketCheck::Cancelled and stops the later steps, and a cancelled
 * check keeps no record; the record is kept before CheckDropPages, which reloads and keeps it
 * again.
 */
#include "storage/BucketCheck.h"

#include "common/FileDigest.h"
#include "common/Guid.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/BucketVersions.h"
#include "storage/PresignedUrl.h"
#include "storage/S3Errors.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kestrow {

namespace {

// The probe's bytes: the same at every write, so that its ETag stays one.
const char* const ProbeText = "Kestrow checks what this bucket honours. This object is removed at once.";

// A clock this far off is told as off: servers refuse past 15 minutes.
constexpr int64_t ToleratedSkewSeconds = 60;

// Answered is false when no HTTP answer came, through a transport failure or a cancel; Status,
// Body and ETag then stay empty. Error holds words for that case and for any non-2xx status.
struct TAnswer {
    bool Answered = false;
    long Status = 0;
    std::string Body;
    std::string ETag;
    std::string Error; // the user's words when it failed
};

// One request of the check, with the status as it came: what the check
// judges by, where the client's operations would only say success or not.
class TCheckRequests {
public:
    // Holds references, so the config and the check must outlive this object; Ask writes the skew
    // and the cancelled flag straight into the check.
    TCheckRequests(const TStorageConfig& config, THttpObserver* observer, TBucketCheck& check)
        : FConfig(config), FObserver(observer), FCheck(check) {}

    TAnswer Ask(const std::string& method, const std::string& key,
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::vector<std::pair<std::string, std::string>> query = {}, const std::string& body = std::string()) {
        TAnswer answer;
        // Once cancelled, every later Ask returns an unanswered TAnswer without sending anything,
        // so each verdict taken from it becomes unknown.
        if (FCheck.Cancelled || (FObserver && FObserver->Cancelled())) {
            FCheck.Cancelled = true;
            return answer;
        }
        TS3Call call;
        call.Method = method;
        call.Key = key;
        call.Query = std::move(query);
        call.ExtraHeaders = std::move(headers);
        // The body's hash goes into the signature, so it must be taken from the same bytes that
        // are set on the HTTP request below.
        call.PayloadHash = Sha256Hex(body);
        THttpRequest http;
        http.BodyText = body;
        http.Observer = FObserver;
        // Answers are capped at 1 MiB (1 << 20), which is ample for probe bodies and the small XML
        // replies the check reads.
        http.MaxResponseBytes = 1 << 20;
        THttpResponse response;
        // A check says what the server answers now, without waiting to try again.
        TRetryPolicy once;
        once.Attempts = 1;
        const TUtcTime sentAt = UtcNow();
        answer.Answered = PerformS3(FConfig, call, http, response, answer.Error, TPrepareAttempt(), once);
        const TUtcTime at = UtcNow();
        if (!answer.Answered) {
            // The transport's cancel flag replaces the check's: a network failure leaves it false,
            // while a cancel during the request stops the later steps.
            FCheck.Cancelled = response.Cancelled;
            return answer;
        }
        answer.Status = response.Status;
        answer.Body = std::move(response.Body);
        // The ETag is stored without quotes, and callers add the quotes back when they send it in
        // If-Match.
        answer.ETag = UnquotedETag(response.Header("etag"));
        if (answer.Status / 100 != 2) {
            answer.Error = S3AnswerError(FConfig, http, response);
        }
        TUtcTime date{};
        // Only the first answer with a parsable Date sets the skew; CheckBucket clears it
        // beforehand, so each check measures anew.
        if (!FCheck.Record.ClockSkewSeconds && ParseHttpDate(response.Header("date"), date)) {
            // The Date is the server's second, cut, taken while the request
            // was on its way: its middle against the request's.
            const TUtcTime middle = sentAt + (at - sentAt) / 2;
            // Example: sent at 10:00:00.000 and answered at 10:00:00.400 gives a middle of
            // 10:00:00.200. A Date of 10:00:05 plus half a second is 10:00:05.500, so the skew is
            // 5.3 s, rounded to 5; a positive value means the server is ahead.
            FCheck.Record.ClockSkewSeconds =
                std::chrono::round<std::chrono::seconds>(date + std::chrono::milliseconds(500) - middle).count();
        }
        return answer;
    }

    // Every probe write sends the same ProbeText, so an overwrite keeps the ETag that If-Match is
    // later tested with.
    TAnswer Put(const std::string& key, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Ask("PUT", key, std::move(headers), {}, ProbeText);
    }

private:
    const TStorageConfig& FConfig;
    THttpObserver* FObserver;
    TBucketCheck& FCheck;
};

// A 2xx means the right is held and a 403 means it is refused; any other status, or no answer at
// all, leaves it unknown.
TFinding RightOf(const TAnswer& answer) {
    if (answer.Answered && answer.Status / 100 == 2) {
        return TFinding::fdYes;
    }
    return answer.Answered && answer.Status == 403 ? TFinding::fdNo : TFinding::fdUnknown;
}

// A condition that does not hold: honoured when refused with 412.
TConditionHonour OnFalseCondition(const TAnswer& answer) {
    if (!answer.Answered) {
        return TConditionHonour::chUnknown;
    }
    if (answer.Status == 412) {
        return TConditionHonour::chHonoured;
    }
    // A 2xx means the write or delete went through despite the false condition, so the header was
    // ignored; any other status (a 403 or a 5xx, say) tells nothing about the condition.
    return answer.Status / 100 == 2 ? TConditionHonour::chIgnored : TConditionHonour::chUnknown;
}

// Builds "kestrow-check-" plus the first 12 characters of a new GUID with its dashes removed and
// lowercased, then ".txt". Each run gets a new key, so the first write normally finds nothing
// there.
std::string ProbeKey() {
    std::string id = NewGuidText();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "kestrow-check-" + id.substr(0, 12) + ".txt";
}

// The writes, reads and deletes of the probe key, and what its conditions do.
void CheckObjectRights(TCheckRequests& requests, const std::string& key, TBucketCheck& check) {
    TBucketRecord& record = check.Record;
    // The first write where nothing stands: If-None-Match: * holds there.
    TAnswer first = requests.Put(key, {{"if-none-match", "*"}});
    // On a fresh key a 412 refuses a condition that holds, so the server refuses If-None-Match
    // outright; the write is retried without it so that the write right is still learnt.
    if (first.Answered && first.Status == 412) {
        record.IfNoneMatchOnPut = TConditionHonour::chRefused;
        first = requests.Put(key);
    }
    record.Write = RightOf(first);
    // Without a written object the condition probes mean nothing, so they stay unknown and the
    // write's error becomes their reason.
    if (record.Write != TFinding::fdYes) {
        check.ConditionsError = first.Error;
        // Nothing to read or delete: absent keys still tell the rights.
        const TAnswer read = requests.Ask("GET", key);
        // A 404 on the absent key counts as the right to read, since the request was let through
        // to the key.
        record.Read = read.Answered && read.Status == 404 ? TFinding::fdYes : RightOf(read);
        record.Delete = RightOf(requests.Ask("DELETE", key));
        return;
    }
    if (record.IfNoneMatchOnPut == TConditionHonour::chUnknown) {
        // The key exists now, so If-None-Match: * is false: a 412 means it is honoured, while a
        // 2xx means it is ignored and the probe was simply rewritten.
        record.IfNoneMatchOnPut = OnFalseCondition(requests.Put(key, {{"if-none-match", "*"}}));
    }
    const TAnswer read = requests.Ask("GET", key);
    // A 200 with the probe's exact bytes is a yes; anything else goes through RightOf, where any
    // 2xx is also a yes and a 403 a no.
    record.Read = read.Answered && read.Status == 200 && read.Body == ProbeText ? TFinding::fdYes : RightOf(read);
    // The read's ETag comes first; if the GET gave none, the first write's ETag is used, which is
    // still valid because every write sends the same bytes.
    const std::string etag = !read.ETag.empty() ? read.ETag : first.ETag;
    // A fixed quoted ETag, used wherever the check needs an If-Match that does not hold.
    const std::string otherETag = "\"0123456789abcdef0123456789abcdef\"";
    record.IfMatchOnPut = OnFalseCondition(requests.Put(key, {{"if-match", otherETag}}));
    // Honouring a false If-Match is only half the test: the true ETag must then pass, or the
    // server refuses the header itself (chRefused).
    if (record.IfMatchOnPut == TConditionHonour::chHonoured) {
        const TAnswer holds = requests.Put(key, {{"if-match", "\"" + etag + "\""}});
        if (holds.Answered && holds.Status == 412) {
            record.IfMatchOnPut = TConditionHonour::chRefused;
        }
    }
    // The false-condition delete comes first. If the server ignores the condition, this request
    // has already removed the object, and its answer stands as the delete finding.
    const TAnswer falseDelete = requests.Ask("DELETE", key, {{"if-match", otherETag}});
    record.IfMatchOnDelete = OnFalseCondition(falseDelete);
    TAnswer deleted = falseDelete;
    if (record.IfMatchOnDelete == TConditionHonour::chHonoured) {
        // The key must still be removed: first with the true ETag, and if that is refused as well,
        // with no condition at all.
        deleted = requests.Ask("DELETE", key, {{"if-match", "\"" + etag + "\""}});
        if (deleted.Answered && deleted.Status == 412) {
            record.IfMatchOnDelete = TConditionHonour::chRefused;
            deleted = requests.Ask("DELETE", key);
        }
    } else if (!(deleted.Answered && deleted.Status / 100 == 2)) {
        deleted = requests.Ask("DELETE", key);
    }
    record.Delete = RightOf(deleted);
    // Any unknown condition needs a reason: the false delete's error if it has one, otherwise the
    // first write's error.
    if (record.IfMatchOnDelete == TConditionHonour::chUnknown || record.IfMatchOnPut == TConditionHonour::chUnknown ||
        record.IfNoneMatchOnPut == TConditionHonour::chUnknown) {
        check.ConditionsError = !falseDelete.Error.empty() ? falseDelete.Error : first.Error;
    }
}

void CheckMultipart(TCheckRequests& requests, const std::string& key, TBucketRecord& record) {
    // POST ?uploads on the probe key starts a multipart upload, and only an UploadId in the reply
    // proves that it worked.
    const TAnswer created = requests.Ask("POST", key, {}, {{"uploads", ""}});
    const std::string uploadId = XmlElementText(created.Body, "UploadId");
    record.Multipart =
        created.Answered && created.Status == 200 && !uploadId.empty() ? TFinding::fdYes : RightOf(created);
    // Aborts the upload with DELETE ?uploadId=<id> so that no upload is left behind; its answer is
    // not judged.
    if (!uploadId.empty()) {
        (void)requests.Ask("DELETE", key, {}, {{"uploadId", uploadId}});
    }
}

// Every version and marker of the probe key goes, and tells the key's
// rights on versions.
void RemoveProbeVersions(const TStorageConfig& config, const std::string& key, TBucketRecord& record) {
    std::vector<TObjectVersion> versions;
    bool denied = false;
    std::string error;
    // A listing that is refused gives no and any other failure gives unknown; in both cases
    // nothing is deleted and DeleteVersions stays as loaded.
    if (!StorageListKeyVersions(config, key, versions, denied, error)) {
        record.ListVersions = denied ? TFinding::fdNo : TFinding::fdUnknown;
        return;
    }
    record.ListVersions = TFinding::fdYes;
    // Data first: a marker removed over a version left would bring it back.
    std::stable_partition(versions.begin(), versions.end(), [](const TObjectVersion& v) { return !v.DeleteMarker; });
    // Deletion stops at the first failure, whose kind sets DeleteVersions; when no versions are
    // listed, the finding keeps the value loaded with the record.
    for (const TObjectVersion& version : versions) {
        if (!StorageDeleteVersion(config, key, version.VersionId, denied, error)) {
            record.DeleteVersions = denied ? TFinding::fdNo : TFinding::fdUnknown;
            return;
        }
        record.DeleteVersions = TFinding::fdYes;
    }
}

void CheckLifecycle(TCheckRequests& requests, TBucketCheck& check) {
    // GET ?lifecycle is sent on the bucket itself, which is why the key is empty.
    const TAnswer answer = requests.Ask("GET", std::string(), {}, {{"lifecycle", ""}});
    TFinding& found = check.Record.AbortsUnfinishedUploads;
    if (answer.Answered && answer.Status == 404) {
        found = TFinding::fdNo; // NoSuchLifecycleConfiguration: no rule at all
        return;
    }
    // Any other failure keeps the finding as loaded from the record and stores the reason for the
    // lines.
    if (!answer.Answered || answer.Status != 200) {
        check.LifecycleError = answer.Error;
        return;
    }
    found = TFinding::fdNo;
    // Only an enabled rule that contains an AbortIncompleteMultipartUpload element counts, and one
    // such rule is enough. A disabled rule with the element plus an enabled rule without it still
    // gives no.
    for (const std::string& rule : XmlElements(answer.Body, "Rule")) {
        if (XmlElementText(rule, "Status") == "Enabled" &&
            rule.find("<AbortIncompleteMultipartUpload>") != std::string::npos) {
            found = TFinding::fdYes;
        }
    }
}

// Each line names its condition through a translation key; only the unknown case passes the error
// as a second placeholder.
std::string ConditionLine(const char* nameKey, TConditionHonour honour, const std::string& error) {
    const std::string name = TranslateKey(nameKey);
    switch (honour) {
    case TConditionHonour::chHonoured:
        return FillText(TranslateKey("MsgCheckConditionHonoree"), {name});
    case TConditionHonour::chIgnored:
        return FillText(TranslateKey("MsgCheckConditionIgnoree"), {name});
    case TConditionHonour::chRefused:
        return FillText(TranslateKey("MsgCheckConditionRefusee"), {name});
    case TConditionHonour::chUnknown:
        break;
    }
    return FillText(TranslateKey("MsgCheckConditionInconnue"), {name, error});
}

} // namespace

// A link signed in its query string, as a share's is, opened by HEAD on an
// object of its own, which then goes (its versions with the probe's).
void CheckPresignedLinks(const TStorageConfig& config, const std::string& key, TBucketCheck& check) {
    std::string error;
    // The link gets its own object, the probe key plus ".link", because CheckObjectRights has
    // already deleted the probe key by then.
    if (!StoragePutText(config, key, ProbeText, error)) {
        check.LinksError = error;
        return;
    }
    const TPresignedCheck opened = CheckPresignedHead(config, key);
    // Any outcome other than Works counts as no rather than unknown; Words is stored as the reason
    // either way, and the object is deleted afterwards whatever the result.
    check.Record.PresignedLinks = opened.Works ? TFinding::fdYes : TFinding::fdNo;
    check.LinksError = opened.Words;
    (void)StorageDeleteObject(config, key, error);
}

namespace {

// The probe page's bytes and what an upload of a drop sends with them.
const char* const ProbePage = "<!doctype html><title>Kestrow</title><p>Kestrow checks that this bucket serves pages.";
// This value is signed into the upload link and also sent as the request's Content-Type, so the
// two must agree.
const char* const UploadType = "application/octet-stream";

// One request of a page's probe: true for an answer 200, else the words.
bool AnsweredOk(const THttpRequest& http, THttpResponse& response, std::string& words) {
    std::string error;
    // A transport failure and a bad status produce different words; any status other than 200,
    // including another 2xx, counts as a failure.
    if (!HttpPerform(http, response, error)) {
        words = S3TransportError(http, response, error);
        return false;
    }
    if (response.Status != 200) {
        words = S3StatusError(response.Status, response.StatusText);
        return false;
    }
    return true;
}

// What a browser gets for the probe page: the page itself, rendered, not saved.
bool ServedAsPage(const TStorageConfig& config, const std::string& key, std::string& words) {
    TPresignRequest presign;
    presign.Key = key;
    // Asks the server to answer with text/html; the header checks below show whether it obeyed the
    // override.
    presign.Query = {{"response-content-type", "text/html; charset=utf-8"}};
    presign.SignedAt = UtcNow();
    presign.Lifetime = std::chrono::minutes(5);
    THttpRequest http;
    http.Url = PresignedUrl(config, presign);
    // 64 KiB (1 << 16) is ample for the probe page.
    http.MaxResponseBytes = 1 << 16;
    THttpResponse response;
    if (!AnsweredOk(http, response, words)) {
        return false;
    }
    const std::string type = response.Header("content-type");
    const std::string disposition = response.Header("content-disposition");
    // A type not starting with text/html, or a Content-Disposition starting with attachment, means
    // a browser would save the file rather than render it. The type is reported as "-" when none
    // came.
    if (type.rfind("text/html", 0) != 0 || disposition.rfind("attachment", 0) == 0) {
        words = FillText(TranslateKey("MsgCheckPagesTelechargement"), {type.empty() ? "-" : type});
        return false;
    }
    // Only the exact bytes written pass, so any change to the page fails the probe.
    if (response.Body != ProbePage) {
        words = TranslateKey("MsgCheckPagesAlteree");
        return false;
    }
    return true;
}

// A PUT through a link signed for the body's length and type, as a drop's page sends.
bool TakesSignedUpload(const TStorageConfig& config, const std::string& key, std::string& words) {
    // 4096 bytes of 'k'; the length signed as content-length must be the length of the body
    // actually sent.
    const std::string body(4096, 'k');
    TPresignRequest presign;
    presign.Method = "PUT";
    presign.Key = key;
    presign.Headers = {{"content-length", std::to_string(body.size())}, {"content-type", UploadType}};
    presign.SignedAt = UtcNow();
    presign.Lifetime = std::chrono::minutes(5);
    THttpRequest http;
    http.Method = "PUT";
    http.Url = PresignedUrl(config, presign);
    // The same content-type that was signed is sent for real, since a different value would not
    // match the signature.
    http.Headers = {std::string("Content-Type: ") + UploadType};
    http.BodyText = body;
    THttpResponse response;
    return AnsweredOk(http, response, words);
}

} // namespace

TFinding CheckDropPages(const TStorageConfig& config, std::string& words) {
    words.clear();
    // The page key extends the probe key, for example kestrow-check-<id>.txt.html, and the upload
    // goes to that key plus ".upload".
    const std::string key = ProbeKey() + ".html";
    const std::string upload = key + ".upload";
    TFinding found = TFinding::fdUnknown;
    if (!StoragePutText(config, key, ProbePage, words)) {
        return found; // the bucket could not be written: nothing learnt of pages
    }
    // The upload is tried only if the page was served, so words holds the reason from the first
    // failure.
    found =
        ServedAsPage(config, key, words) && TakesSignedUpload(config, upload, words) ? TFinding::fdYes : TFinding::fdNo;
    // Both keys are removed whatever the finding, even the upload key when it was never written,
    // and failures here are ignored.
    std::string ignored;
    (void)StorageDeleteObjectForGood(config, key, ignored);
    (void)StorageDeleteObjectForGood(config, upload, ignored);
    // The record is reloaded and only DropPages is changed, so the other fields of the record
    // CheckBucket just kept are not replaced with older values.
    TBucketRecord record = BucketRecordOf(config);
    record.DropPages = found;
    KeepBucketRecord(config, record);
    return found;
}

// When the addressing probe finds no way to the bucket, the check returns with Checked false, so
// BucketCheckLines gives no lines.
TBucketCheck CheckBucket(const TStorageConfig& config, const TProbeLimits& limits) {
    TBucketCheck check;
    check.Probe = ProbeAddressing(config, limits);
    check.Cancelled = check.Probe.Cancelled;
    if (!check.Probe.Found) {
        return check;
    }
    TBucketRecord& record = check.Record;
    // Starts from the kept record, so any finding a step leaves unset keeps its earlier value.
    record = BucketRecordOf(config);
    // What this check finds replaces what an earlier one found.
    record.ClockSkewSeconds.reset();
    record.Addressing = check.Probe.Address.PathStyle ? "path" : "virtual";
    record.List = TFinding::fdYes; // the addressing's listing reached the bucket
    TCheckRequests requests(config, limits.Observer, check);
    const std::string key = ProbeKey();
    CheckObjectRights(requests, key, check);
    // Runs even after a cancel; its Ask then sends nothing, and Multipart becomes unknown.
    CheckMultipart(requests, key, record);
    TVersioning versioning = TVersioning::vnUnknown;
    bool denied = false;
    const std::string linkKey = key + ".link";
    if (!check.Cancelled) {
        CheckPresignedLinks(config, linkKey, check);
        // If reading the versioning fails, Versioning stays as loaded and the reason goes into
        // VersioningError.
        if (StorageBucketVersioning(config, versioning, denied, check.VersioningError)) {
            record.Versioning = versioning;
        }
        // The versions of both probe keys are listed and removed only when the bucket keeps
        // versions; otherwise the version rights go untested and read as unknown.
        if (KeepsVersions(record)) {
            RemoveProbeVersions(config, key, record);
            RemoveProbeVersions(config, linkKey, record);
        } else {
            record.ListVersions = TFinding::fdUnknown;
            record.DeleteVersions = TFinding::fdUnknown;
        }
        CheckLifecycle(requests, check);
    }
    // A cancelled check keeps no record and is not marked Checked.
    if (check.Cancelled) {
        return check;
    }
    check.Checked = true;
    record.CheckedAt = UtcNow();
    KeepBucketRecord(config, record);
    // Last: its probes' versions go by the record just kept.
    record.DropPages = CheckDropPages(config, check.DropPagesError);
    return check;
}

std::vector<std::string> BucketCheckLines(const TBucketCheck& check) {
    std::vector<std::string> lines;
    if (!check.Checked) {
        return lines;
    }
    const TBucketRecord& record = check.Record;
    // A skew within 60 s either way reads as right (for example -45 or 60), while 61 or -90 reads
    // as off.
    if (!record.ClockSkewSeconds) {
        lines.push_back(TranslateKey("MsgCheckHorlogeInconnue"));
    } else {
        const std::string seconds = std::to_string(*record.ClockSkewSeconds);
        lines.push_back(FillText(TranslateKey(std::llabs(*record.ClockSkewSeconds) <= ToleratedSkewSeconds
                                                  ? "MsgCheckHorlogeJuste"
                                                  : "MsgCheckHorlogeDecalee"),
                                 {seconds}));
    }
    std::vector<std::string> missing;
    // Any right other than fdYes, whether no or unknown, is listed as missing, and two missing
    // rights are joined as "first, second".
    const std::pair<TFinding, const char*> rights[] = {{record.Read, "MsgCheckDroitLire"},
                                                       {record.Write, "MsgCheckDroitEcrire"},
                                                       {record.List, "MsgCheckDroitLister"},
                                                       {record.Delete, "MsgCheckDroitSupprimer"}};
    for (const auto& [finding, word] : rights) {
        if (finding != TFinding::fdYes) {
            missing.push_back(TranslateKey(word));
        }
    }
    if (missing.empty()) {
        lines.push_back(TranslateKey("MsgCheckDroitsOk"));
    } else {
        std::string joined;
        for (size_t i = 0; i < missing.size(); ++i) {
            joined += (i == 0 ? "" : ", ") + missing[i];
        }
        lines.push_back(FillText(TranslateKey("MsgCheckDroitsManquants"), {joined}));
    }
    // Only fdYes reads as supported; no and unknown share one line.
    lines.push_back(TranslateKey(record.Multipart == TFinding::fdYes ? "MsgCheckMultipartOk" : "MsgCheckMultipartNon"));
    switch (record.Versioning) {
    case TVersioning::vnNever:
        lines.push_back(TranslateKey("MsgCheckVersionsJamais"));
        break;
    case TVersioning::vnEnabled:
        lines.push_back(TranslateKey("MsgCheckVersionsActif"));
        break;
    case TVersioning::vnSuspended:
        lines.push_back(TranslateKey("MsgCheckVersionsSuspendu"));
        break;
    case TVersioning::vnUnknown:
        lines.push_back(FillText(TranslateKey("MsgCheckVersionsInconnu"), {check.VersioningError}));
        break;
    }
    // The key's version rights add a line only when VersionRightsText returns some text.
    if (const std::string versionRights = VersionRightsText(record); !versionRights.empty()) {
        lines.push_back(versionRights);
    }
    // All three condition lines share ConditionsError as their reason.
    lines.push_back(ConditionLine("MsgCheckSiAbsentEcriture", record.IfNoneMatchOnPut, check.ConditionsError));
    lines.push_back(ConditionLine("MsgCheckSiEgalEcriture", record.IfMatchOnPut, check.ConditionsError));
    lines.push_back(ConditionLine("MsgCheckSiEgalSuppression", record.IfMatchOnDelete, check.ConditionsError));
    switch (record.AbortsUnfinishedUploads) {
    case TFinding::fdYes:
        lines.push_back(TranslateKey("MsgCheckCycleDeVieOui"));
        break;
    case TFinding::fdNo:
        lines.push_back(TranslateKey("MsgCheckCycleDeVieNon"));
        break;
    case TFinding::fdUnknown:
        lines.push_back(FillText(TranslateKey("MsgCheckCycleDeVieInconnu"), {check.LifecycleError}));
        break;
    }
    switch (record.PresignedLinks) {
    case TFinding::fdYes:
        lines.push_back(TranslateKey("MsgCheckLiensOui"));
        break;
    case TFinding::fdNo:
        lines.push_back(FillText(TranslateKey("MsgCheckLiensNon"), {check.LinksError}));
        break;
    case TFinding::fdUnknown:
        lines.push_back(FillText(TranslateKey("MsgCheckLiensInconnu"), {check.LinksError}));
        break;
    }
    switch (record.DropPages) {
    case TFinding::fdYes:
        lines.push_back(TranslateKey("MsgCheckPagesOui"));
        break;
    case TFinding::fdNo:
        lines.push_back(FillText(TranslateKey("MsgCheckPagesNon"), {check.DropPagesError}));
        break;
    case TFinding::fdUnknown:
        lines.push_back(FillText(TranslateKey("MsgCheckPagesInconnu"), {check.DropPagesError}));
        break;
    }
    return lines;
}

// The addressing probe's text always comes first, even when the check did not run and adds no
// line.
std::string BucketCheckText(const TStorageConfig& config, const TBucketCheck& check) {
    std::string text = ConnectionTestText(config, check.Probe);
    for (const std::string& line : BucketCheckLines(check)) {
        text += "\n" + line;
    }
    return text;
}

} // namespace kestrow
