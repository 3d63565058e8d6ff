#include "pages/PageTemplates.h"

#include "common/JsonText.h"
#include "i18n/Translations.h"

#include <rapidjson/document.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrow {

extern const char* const PageTemplate_drop;
extern const char* const PageTemplate_sealed;

namespace {

using TPageTexts = std::vector<std::pair<const char*, const char*>>;

// The page's own names for its texts, and the keys of the translation table.
const TPageTexts DropTexts = {
    {"kind", "PageDepotGenre"},
    {"loading", "PageChargement"},
    {"title", "PageDepotTitre"},
    {"lead", "PageDepotIntro"},
    {"sealed", "PageDepotScelle"},
    {"photos", "PageDepotPhotos"},
    {"files", "PageDepotFichiers"},
    {"waiting", "PageDepotEnAttente"},
    {"sending", "PageDepotEnvoi"},
    {"retrying", "PageDepotNouvelEssai"},
    {"done", "PageDepotFait"},
    {"notSent", "PageDepotNonEnvoye"},
    {"keepOpen", "PageDepotGarderOuvert"},
    {"allDone", "PageDepotToutFait"},
    {"ended", "PageDepotTermine"},
    {"endedShort", "PageDepotTermineCourt"},
    {"endedTitle", "PageDepotTermineTitre"},
    {"stopped", "PageDepotArrete"},
    {"tooLarge", "PageDepotTropGros"},
    {"tooMany", "PageDepotTropDeFichiers"},
    {"busy", "PageDepotOccupe"},
    {"offline", "PageHorsLigne"},
    {"incomplete", "PageLienIncomplet"},
    {"noCrypto", "PageSansChiffrement"},
};

// Same shape as the drop page's table: the page's name for a text, then its translation key; some
// keys are shared with the drop page.
const TPageTexts SealedTexts = {
    {"kind", "PageScelleGenre"},
    {"loading", "PageChargement"},
    {"note", "PageScelleNote"},
    {"noCrypto", "PageSansChiffrement"},
    {"incomplete", "PageLienIncomplet"},
    {"notOpened", "PageScelleNonOuvert"},
    {"wrongKey", "PageScelleMauvaiseCle"},
    {"damaged", "PageScelleAbime"},
    {"ended", "PageScelleTermine"},
    {"offline", "PageHorsLigne"},
    {"lead", "PageScelleIntro"},
    {"tooLarge", "PageScelleTropGros"},
    {"save", "PageScelleEnregistrer"},
    {"opening", "PageScelleOuverture"},
    {"saved", "PageScelleEnregistre"},
    {"nothingSaved", "PageScelleRienEnregistre"},
};

// Text for a script element: "<" written as \u003C, so that it cannot end it.
std::string ScriptSafe(const std::string& json) {
    std::string safe;
    for (char c : json) {
        safe += c == '<' ? std::string("\\u003C") : std::string(1, c);
    }
    return safe;
}

// {"en":{...},"fr":{...}}, with "<" written as \u003c: the text sits in a
// script element, which it must not be able to end.
std::string TextsJson(const TPageTexts& texts) {
    // StringRef only points at the names and codes, which are string literals; each translated
    // text is copied into the allocator, since TranslateKeyIn returns a temporary.
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    for (const auto& [language, code] : {std::pair{TLanguage::lgEnglish, "en"}, std::pair{TLanguage::lgFrench, "fr"}}) {
        rapidjson::Value table(rapidjson::kObjectType);
        for (const auto& [name, key] : texts) {
            table.AddMember(rapidjson::StringRef(name),
                            rapidjson::Value(TranslateKeyIn(key, language).c_str(), allocator), allocator);
        }
        document.AddMember(rapidjson::StringRef(code), table, allocator);
    }
    return ScriptSafe(ToCompactAsciiJson(document));
}

// Replaces only the first occurrence; a template without the marker throws, so a page is never
// made without its data.
std::string Filled(const std::string& page, const std::string& marker, const std::string& value) {
    std::string html = page;
    const size_t at = html.find(marker);
    if (at == std::string::npos) {
        throw std::logic_error("A page template without " + marker);
    }
    return html.replace(at, marker.size(), value);
}

} // namespace

std::string DropPageHtml() {
    return Filled(PageTemplate_drop, "/*@texts*/", TextsJson(DropTexts));
}

std::string SealedSharePageHtml(const std::string& shareJson) {
    return Filled(Filled(PageTemplate_sealed, "/*@texts*/", TextsJson(SealedTexts)), "/*@share*/",
                  ScriptSafe(shareJson));
}

// For query q, 1,234 sealed bytes and end E this gives
// {"v":1,"data":"q","size":1234,"expires":E,"memoryLimit":300000000}.
std::string SealedShareData(const std::string& dataQuery, uint64_t sealedSize, int64_t expires) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("v", 1, allocator);
    document.AddMember("data", rapidjson::Value(dataQuery.c_str(), allocator), allocator);
    document.AddMember("size", sealedSize, allocator);
    document.AddMember("expires", expires, allocator);
    document.AddMember("memoryLimit", SealedPageMemoryLimit, allocator);
    return ToCompactAsciiJson(document);
}

} // namespace kestrow
