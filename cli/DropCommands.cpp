// drop and drops: a page in the bucket through which a phone sends files here.
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "cli/Steps.h"
#include "common/JsonText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "share/DropObjects.h"
#include "share/Dropping.h"

#include <rapidjson/document.h>

namespace kestrow::cli {

namespace {

// Picks the stopped or active template and fills it with the expiry in local time, the size limit,
// the sealed or unsealed word and the id, in the order the templates expect.
std::string DropLine(const TDrop& drop) {
    return FillText(TranslateKey(drop.Stopped ? "MsgCliDepotArreteLigne" : "MsgCliDepot"),
                    {LocalTimeText(drop.ExpiresAt), FormatByteSize(static_cast<int64_t>(drop.MaxBytes)),
                     TranslateKey(drop.Sealed ? "MsgCliDepotScelle" : "MsgCliDepotNonScelle"), drop.Id});
}

} // namespace

int RunDrop(const TArguments& arguments) {
    TStorageConfig config;
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    std::string error;
    // --stop only closes the named drop and returns; nothing new is opened.
    if (arguments.Stop) {
        if (!StopDrop(config, *arguments.Stop, error)) {
            Err(error);
            return ecStorage;
        }
        Out(FillText(TranslateKey("MsgCliDepotArrete"), {*arguments.Stop}));
        return ecSuccess;
    }
    TDropRequest request;
    // --for defaults to "1h", and a value that will not parse falls back to one hour without an
    // error, unlike --max below.
    request.Lifetime = ParseDropLifetime(arguments.For.value_or("1h")).value_or(std::chrono::hours(1));
    if (arguments.Max) {
        const std::optional<uint64_t> max = ParseDropSize(*arguments.Max);
        if (!max) {
            // The message names the largest size allowed, so the user knows the range.
            Err(FillText(TranslateKey("MsgCliTailleInvalide"),
                         {*arguments.Max, FormatByteSize(static_cast<int64_t>(LargestDropMaxBytes))}));
            return ecUsage;
        }
        request.MaxBytes = *max;
    }
    request.ComputerName = ThisComputerName();
    TDrop drop;
    if (!OpenDrop(config, request, drop, error)) {
        // ": " and the detail are added only when the error text is non-empty.
        Err(TranslateKey("MsgDepotEchoue") + (error.empty() ? "" : ": " + error));
        return ecStorage;
    }
    // The safety text, then the sealed note if any, then the instructions and summary line.
    Out(DropSafetyText(drop, LocalTimeText(drop.ExpiresAt)));
    if (drop.Sealed) {
        Out(DropSealedText());
    }
    Out(TranslateKey("MsgCliDepotRecevoir"));
    Out(DropLine(drop));
    // The link last, alone on its line, for a script's tail -n 1.
    Out(drop.Url);
    return ecSuccess;
}

int RunDrops(const TArguments& arguments) {
    // Given no config, so it needs no settings or bucket.
    std::vector<TDrop> drops = LoadDrops();
    // A drop past its time is over, whatever its record still waits for.
    std::erase_if(drops, [](const TDrop& drop) { return drop.ExpiresAt <= UtcNow(); });
    if (arguments.Json) {
        rapidjson::Document document(rapidjson::kArrayType);
        auto& allocator = document.GetAllocator();
        for (const TDrop& drop : drops) {
            rapidjson::Value item(rapidjson::kObjectType);
            item.AddMember("id", rapidjson::Value(drop.Id.c_str(), allocator), allocator);
            item.AddMember("expires", rapidjson::Value(FormatIso8601Utc(drop.ExpiresAt).c_str(), allocator), allocator);
            // Numbers and booleans go into the JSON as they are, unlike the translated words of
            // the text form.
            item.AddMember("max", drop.MaxBytes, allocator);
            item.AddMember("sealed", drop.Sealed, allocator);
            item.AddMember("stopped", drop.Stopped, allocator);
            document.PushBack(item, allocator);
        }
        Out(ToCompactAsciiJson(document));
        return ecSuccess;
    }
    if (drops.empty()) {
        // Nothing else is printed in this case, since the loop below has nothing to show.
        Out(TranslateKey("MsgAucunDepot"));
    }
    for (const TDrop& drop : drops) {
        Out(DropLine(drop));
    }
    return ecSuccess;
}

} // namespace kestrow::cli
