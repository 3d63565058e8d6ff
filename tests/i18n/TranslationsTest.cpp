#include "i18n/Translations.h"

#include <gtest/gtest.h>
#include <ostream>

namespace kestrow {
namespace {

// The language is process-wide; every test leaves it English again.
class TranslationsTest : public ::testing::Test {
protected:
    void TearDown() override { SetCurrentLanguage(TLanguage::lgEnglish); }
};

TEST_F(TranslationsTest, CurrentLanguage_IsEnglishAtStart) {
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(TranslateKey("frmHelp.Caption"), "Help");
}

TEST_F(TranslationsTest, SetCurrentLanguage_SwitchesBothWays) {
    SetCurrentLanguage(TLanguage::lgFrench);
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);
    EXPECT_EQ(TranslateKey("frmHelp.Caption"), "Aide");
    SetCurrentLanguage(TLanguage::lgEnglish);
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(TranslateKey("frmHelp.Caption"), "Help");
}

struct TTranslationCase {
    TLanguage Language;
    const char* Key;
    const char* Expected;
};

void PrintTo(const TTranslationCase& c, std::ostream* os) {
    *os << (c.Language == TLanguage::lgFrench ? "French " : "English ") << c.Key;
}

class TranslateKeyTable : public TranslationsTest, public ::testing::WithParamInterface<TTranslationCase> {};

TEST_P(TranslateKeyTable, GivesTheTextOfTheCurrentLanguage) {
    SetCurrentLanguage(GetParam().Language);
    EXPECT_EQ(TranslateKey(GetParam().Key), GetParam().Expected);
}

constexpr TLanguage En = TLanguage::lgEnglish;
constexpr TLanguage Fr = TLanguage::lgFrench;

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

} // namespace
} // namespace kestrow
