/*
 * Tests translation lookup: the process-wide current language, TranslateKey giving each key's text
 * in that language, and counted texts whose key CountedKey picks by count and whose placeholders
 * FillText fills. A parameterised table checks exact strings in each language and the bracketed
 * text returned for unknown keys. The fixture's TearDown puts English back, so a test that
 * switches language cannot affect the next one.
 */
#include "i18n/Translations.h"

#include "i18n/TextFormat.h"

#include <gtest/gtest.h>
#include <ostream>

namespace kestrow {
namespace {

// The language is process-wide; every test leaves it English again.
class TranslationsTest : public ::testing::Test {
protected:
    void TearDown() override { SetCurrentLanguage(TLanguage::lgEnglish); }
};

// Passes only while every earlier test in the process has left English set, as this suite's
// TearDown does.
TEST_F(TranslationsTest, CurrentLanguage_IsEnglishAtStart) {
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(TranslateKey("frmHelp.Caption"), "Help");
}

// Switching to French and back shows the change works both ways and that TranslateKey follows the
// language set at the time of each call.
TEST_F(TranslationsTest, SetCurrentLanguage_SwitchesBothWays) {
    SetCurrentLanguage(TLanguage::lgFrench);
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);
    EXPECT_EQ(TranslateKey("frmHelp.Caption"), "Aide");
    SetCurrentLanguage(TLanguage::lgEnglish);
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(TranslateKey("frmHelp.Caption"), "Help");
}

// One table row: the language to set, the key to look up and the exact text expected.
struct TTranslationCase {
    TLanguage Language;
    const char* Key;
    const char* Expected;
};

// gtest calls PrintTo to name a parameter in failure output; this prints the language and key
// rather than the struct's raw bytes.
void PrintTo(const TTranslationCase& c, std::ostream* os) {
    *os << (c.Language == TLanguage::lgFrench ? "French " : "English ") << c.Key;
}

// Derives from the fixture, so TearDown restores English after every row, and takes one
// TTranslationCase as its parameter.
class TranslateKeyTable : public TranslationsTest, public ::testing::WithParamInterface<TTranslationCase> {};

// Each row sets its own language first, so the rows do not depend on the order they run in.
TEST_P(TranslateKeyTable, GivesTheTextOfTheCurrentLanguage) {
    SetCurrentLanguage(GetParam().Language);
    EXPECT_EQ(TranslateKey(GetParam().Key), GetParam().Expected);
}

// Short aliases that keep the table rows compact.
constexpr TLanguage En = TLanguage::lgEnglish;
constexpr TLanguage Fr = TLanguage::lgFrench;

// An unknown key comes back wrapped in square brackets: "frmconfig.Caption" gives
// "[frmconfig.Caption]", a trailing blank stays inside the brackets, and the empty key gives "[]".
INSTANTIATE_TEST_SUITE_P(
    Translations, TranslateKeyTable,
    ::testing::Values(
        // The language buttons are deliberately not symmetrical.
        TTranslationCase{En, "frmConfig.sbENG.Caption", "English"},
        TTranslationCase{Fr, "frmConfig.sbENG.Caption", "Anglais"},
        TTranslationCase{En, "frmConfig.sbFRA.Caption",
                         "Fran\xC3\xA7"
                         "ais"},
        TTranslationCase{Fr, "frmConfig.sbFRA.Caption", "French"},
        TTranslationCase{En, "frmDevicesList.lblRegisteredAt.Caption", "Registred at"},
        TTranslationCase{Fr, "frmDevicesList.lblRegisteredAt.Caption", "Date d'enregistrement"},
        TTranslationCase{Fr, "frmConfig.ledtAccessKeyId.EditLabel.Caption", "Cl\xC3\xA9 d'acces"},
        TTranslationCase{
            Fr, "frmDevicesList.lblExplanation.Caption",
            "Deux appareils sont deja enregistr\xC3\xA9s. Supprimez-en un pour continuer sur cet appareil."},
        TTranslationCase{Fr, "MsgChampsManquantsS3",
                         "Champs obligatoires manquants (cle d'acces, cle secrete, bucket)."},
        // No blank before the colon here, one blank there, none after either.
        TTranslationCase{Fr, "MsgPairingAnnule",
                         "Enregistrement annul\xC3\xA9: aucun appareil n'a ete supprim\xC3\xA9, ce PC n'est pas "
                         "enregistr\xC3\xA9."},
        TTranslationCase{En, "MsgPairingAnnule",
                         "Device registration was cancelled: no device was removed, this PC is not registered."},
        TTranslationCase{Fr, "MsgTestEchec", "Echec de la connexion :"},
        TTranslationCase{En, "MsgTestEchec", "Connection failed:"}, TTranslationCase{En, "MsgEnvoyeDe", "Sent from"},
        TTranslationCase{Fr, "MsgRecuDe", "Re\xC3\xA7u de"},
        // A window's own Cancel and the shared one are separate keys.
        TTranslationCase{Fr, "bbtCancel.Caption", "Annuler"},
        TTranslationCase{En, "frmConfig.bbtCancel.Caption", "Cancel"},
        TTranslationCase{Fr, "bbtClose.Caption", "Fermer"},
        TTranslationCase{En, "MsgConfigManquante",
                         "Please configure storage and the Kestrow key first (Config button)."},
        // Keys are exact: letter case counts, nothing is trimmed, no fallback.
        TTranslationCase{En, "frmconfig.Caption", "[frmconfig.Caption]"},
        TTranslationCase{Fr, "FrmConfig.Caption", "[FrmConfig.Caption]"},
        TTranslationCase{En, "frmConfig.Caption ", "[frmConfig.Caption ]"},
        TTranslationCase{En, "Caption", "[Caption]"}, TTranslationCase{Fr, "", "[]"}));

// A text that counts takes the language's form for the count: English
// says "1 file" and "0 files", French "0 fichier" and "1 fichier".
TEST_F(TranslationsTest, ACountedTextTakesTheLanguagesFormForTheCount) {
    // Each row renders the counted send message for one language and count: CountedKey picks the
    // key form from the count, then FillText puts the count and "1 kB" into its placeholders.
    const struct {
        TLanguage Language;
        uint64_t Count;
        const char* Expected;
    } cases[] = {
        {TLanguage::lgEnglish, 0, "Sent: 0 files, 1 kB waiting in the bucket."},
        {TLanguage::lgEnglish, 1, "Sent: 1 file, 1 kB waiting in the bucket."},
        {TLanguage::lgEnglish, 2, "Sent: 2 files, 1 kB waiting in the bucket."},
        {TLanguage::lgFrench, 0, "Envoy\xC3\xA9 : 0 fichier, 1 kB en attente dans le bucket."},
        {TLanguage::lgFrench, 1, "Envoy\xC3\xA9 : 1 fichier, 1 kB en attente dans le bucket."},
        {TLanguage::lgFrench, 2, "Envoy\xC3\xA9 : 2 fichiers, 1 kB en attente dans le bucket."},
    };
    for (const auto& c : cases) {
        SetCurrentLanguage(c.Language);
        EXPECT_EQ(FillText(TranslateKey(CountedKey("MsgCliEnvoye", c.Count)), {std::to_string(c.Count), "1 kB"}),
                  c.Expected);
    }
    // Each counted text has both forms in both languages, and none says "(s)".
    for (const char* key : {"MsgFichiersRemplaces", "MsgFichiersGardesACote", "MsgCliEnvoye", "MsgCliRecu",
                            "MsgFichiersGardes", "MsgCliEnvoyeA"}) {
        // The two forms are stored under the plain key and the key with "1" appended, and each
        // must exist in both languages.
        for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
            for (const std::string& form : {std::string(key), std::string(key) + "1"}) {
                // TranslateKeyIn takes the language as an argument, so this loop never changes the
                // current language.
                const std::string text = TranslateKeyIn(form, language);
                // A missing form would come back starting with '[', as the table's unknown-key
                // rows show, so this check catches a form absent in either language.
                EXPECT_NE(text.front(), '[') << form;
                EXPECT_EQ(text.find("(s)"), std::string::npos) << text;
            }
        }
    }
}

} // namespace
} // namespace kestrow
