// share and shares: files shared by a link that any browser can follow.
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "cli/Steps.h"
#include "common/JsonText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "share/ShareObjects.h"
#include "share/Sharing.h"

#include <atomic>
#include <rapidjson/document.h>

namespace kestrow::cli {

namespace {

// A signal stops the upload within a second; the zip made for it goes too.
class TInterruptible : public THttpObserver {
public:
    bool Cancelled() override { return FCancelled.load(); }
    void Cancel() { FCancelled.store(true); }

private:
    std::atomic<bool> FCancelled{false};
};

std::string ShareLine(const TShare& share) {
    return FillText(TranslateKey("MsgCliPartage"), {LocalTimeText(share.ExpiresAt), share.Name,
                                                    FormatByteSize(static_cast<int64_t>(share.Size)), share.Id});
}

} // namespace

int RunShare(const TArguments& arguments) {
    TStorageConfig config;
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    std::string error;
    if (arguments.Stop) {
        if (!StopSharing(config, *arguments.Stop, error)) {
            Err(error);
            return ecStorage;
        }
        Out(FillText(TranslateKey("MsgCliPartageArrete"), {*arguments.Stop}));
        return ecSuccess;
    }
    // Sealing on means the user counts on it: the link is sealed, unless
    // --plain asks for a plain one in so many words.
    TShareRequest request;
    request.Sealed = !config.SealingKeyId.empty() && !arguments.Plain;
    request.Paths = arguments.Paths;
    request.Lifetime = ParseShareLifetime(arguments.For.value_or("1d")).value_or(std::chrono::hours(24));
    TInterruptible interruptible;
    request.Observer = &interruptible;
    TShare share;
    bool shared = false;
    {
        const TInterruptHandler handler([&] { interruptible.Cancel(); });
        shared = ShareFiles(config, request, share, error);
    }
    if (interruptible.Cancelled()) {
        Err(TranslateKey("MsgCliAnnule"));
        return ecCancelled;
    }
    if (!shared) {
        Err(TranslateKey("MsgPartageEchoue") + (error.empty() ? "" : ": " + error));
        return ecStorage;
    }
    if (share.Sealed) {
        Out(SealedShareText());
        Out(TranslateKey("MsgCliPartageScelleLien"));
    } else {
        Out(TranslateKey("MsgPartageNonScelle"));
    }
    Out(FillText(TranslateKey("MsgPartageHoteVisible"), {ShareLinkHost(share.Url)}));
    Out(ShareLine(share));
    // The link last, alone on its line, for a script's tail -n 1.
    Out(share.Url);
    return ecSuccess;
}

int RunShares(const TArguments& arguments) {
    TStorageConfig config;
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    std::vector<TShare> shares;
    TUtcTime serverNow{};
    std::string error;
    if (!ListShares(config, shares, serverNow, error)) {
        Err(error);
        return ecStorage;
    }
    // A share whose link died but that no sweep took yet is not active.
    std::erase_if(shares, [&](const TShare& share) { return share.ExpiresAt <= serverNow; });
    if (arguments.Json) {
        rapidjson::Document document(rapidjson::kArrayType);
        auto& allocator = document.GetAllocator();
        for (const TShare& share : shares) {
            rapidjson::Value item(rapidjson::kObjectType);
            item.AddMember("id", rapidjson::Value(share.Id.c_str(), allocator), allocator);
            item.AddMember("name", rapidjson::Value(share.Name.c_str(), allocator), allocator);
            item.AddMember("size", static_cast<uint64_t>(share.Size), allocator);
            item.AddMember("expires", rapidjson::Value(FormatIso8601Utc(share.ExpiresAt).c_str(), allocator),
                           allocator);
            // A sealed share's key is kept nowhere: it has no link to give again.
            if (!share.Sealed) {
                item.AddMember("url", rapidjson::Value(ShareLink(config, share, UtcNow()).c_str(), allocator),
                               allocator);
            }
            item.AddMember("sealed", share.Sealed, allocator);
            document.PushBack(item, allocator);
        }
        Out(ToCompactAsciiJson(document));
        return ecSuccess;
    }
    if (shares.empty()) {
        Out(TranslateKey("MsgAucunPartage"));
    }
    for (const TShare& share : shares) {
        Out(ShareLine(share));
    }
    return ecSuccess;
}

} // namespace kestrow::cli
