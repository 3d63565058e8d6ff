#include "i18n/Translations.h"

#include <atomic>
#include <string_view>
#include <unordered_map>

namespace kestrow {

namespace {

struct TTranslationRow {
    std::string_view Key;
    std::string_view English;
    std::string_view French;
};

// Every text of the interface, in both languages. Some texts are irregular on
// purpose (missing accents, "Registred at", the two language buttons) and are
// shown exactly as written here.
// clang-format off
constexpr TTranslationRow TranslationRows[] = {
    {"frmConfig.Caption", "Configuration", "Configuration"},
    {"frmConfig.ledtEndpoint.EditLabel.Caption", "Endpoint", "Endpoint"},
    {"frmConfig.ledtAccessKeyId.EditLabel.Caption", "Access key ID", "Clé d'acces"},
    {"frmConfig.ledtSecretAccessKey.EditLabel.Caption", "Secret access key", "Clé secrete"},
    {"frmConfig.ledtBucket.EditLabel.Caption", "Bucket", "Bucket"},
    {"frmConfig.gbLangue.Caption", "Language", "Langue"},
    {"frmConfig.sbENG.Caption", "English", "Anglais"},
    {"frmConfig.sbFRA.Caption", "Français", "French"},
    {"frmConfig.bbtTestConnection.Caption", "Connection test", "Test de la connexion"},
    {"frmConfig.bbtHelp.Caption", "Help", "Aide"},
    {"frmConfig.bbtOk.Caption", "OK", "OK"},
    {"frmConfig.bbtCancel.Caption", "Cancel", "Annuler"},
    {"frmHelp.Caption", "Help", "Aide"},
    {"frmDevicesList.Caption", "Registered devices", "Appareils enregistrés"},
    {"frmDevicesList.lblExplanation.Caption", "Two devices are already registered. Remove one to continue on this device.", "Deux appareils sont deja enregistrés. Supprimez-en un pour continuer sur cet appareil."},
    {"frmDevicesList.lblComputerName.Caption", "Computername", "Nom de l'ordinateur"},
    {"frmDevicesList.lblUserName.Caption", "Username", "Utilisateur"},
    {"frmDevicesList.lblRegisteredAt.Caption", "Registred at", "Date d'enregistrement"},
    {"frmDevicesList.bbtRemoveComputer.Caption", "Remove", "Supprimer"},
    {"bbtClose.Caption", "Close", "Fermer"},
    {"bbtCancel.Caption", "Cancel", "Annuler"},
    {"MsgChampsManquantsS3", "Missing required fields (access key, secret key, bucket).", "Champs obligatoires manquants (cle d'acces, cle secrete, bucket)."},
    {"MsgTestReussi", "Connection successful.", "Connexion réussie."},
    {"MsgTestEchec", "Connection failed:", "Echec de la connexion :"},
    {"MsgConfigManquante", "Please configure storage and the Kestrow key first (Config button).", "Configurez d'abord le stockage et la clé Kestrow (bouton Config)."},
    {"MsgPairingAnnule", "Device registration was cancelled: no device was removed, this PC is not registered.", "Enregistrement annulé: aucun appareil n'a ete supprimé, ce PC n'est pas enregistré."},
    {"MsgAucunFichierKestrow", "No file currently waiting in the Kestrow.", "Aucun fichier en attente dans le Kestrow."},
    {"MsgManifesteIllisible", "(manifest unreadable)", "(manifeste illisible)"},
    {"MsgEnvoyeDe", "Sent from", "Envoyé de"},
    {"MsgRecuDe", "Received from", "Reçu de"},
    // Transfers: progress, refusals and limits.
    {"frmMain.mnuCancelTransfer.Caption", "Cancel the transfer", "Annuler le transfert"},
    {"MsgPhaseEnAttente", "Waiting for the current transfer", "En attente du transfert en cours"},
    {"MsgPhaseCompression", "Packing", "Compression"},
    {"MsgPhaseEnvoi", "Sending", "Envoi"},
    {"MsgPhaseReception", "Receiving", "Réception"},
    {"MsgPhaseVerification", "Checking", "Vérification"},
    {"MsgPhaseDecompression", "Unpacking", "Décompression"},
    {"MsgPhaseNettoyage", "Cleaning up", "Nettoyage"},
    {"MsgPourcentage", "%1%", "%1 %"},
    {"MsgTempsRestant", "%1 left", "reste %1"},
    {"MsgEnvoisEnAttente", "Sends waiting: %1", "Envois en attente : %1"},
    {"MsgReceptionEchouee", "A bundle could not be received", "Un envoi n'a pas pu être reçu"},
    {"MsgObjetTropGrand", "The object %1 is larger than %2 and was not downloaded.", "L'objet %1 dépasse %2 et n'a pas été téléchargé."},
    {"MsgManifesteTropGrand", "Too many files for one bundle: their list would be larger than %1.", "Trop de fichiers pour un seul envoi : leur liste dépasserait %1."},
    {"MsgFichierModifie", "This file changed while it was being packed, twice; send it again once it no longer changes: %1", "Ce fichier a changé pendant sa compression, deux fois ; envoyez-le à nouveau quand il ne change plus : %1"},
    {"MsgRefusPlace", "Bundle refused: it needs %1 and only %2 are free in %3.", "Envoi refusé : il faut %1 et seuls %2 sont libres dans %3."},
    {"MsgRefusChevauchement", "Bundle refused: the entries \"%1\" and \"%2\" share their bytes in the archive.", "Envoi refusé : les entrées \"%1\" et \"%2\" partagent leurs octets dans l'archive."},
    {"MsgRefusCollision", "Bundle refused: \"%1\" would put a file where a folder stands, or a folder where a file stands.", "Envoi refusé : \"%1\" mettrait un fichier à la place d'un dossier, ou un dossier à la place d'un fichier."},
    {"MsgRefusMethode", "Bundle refused: the entry \"%1\" uses compression method %2, neither Deflate nor stored.", "Envoi refusé : l'entrée \"%1\" utilise la méthode de compression %2, ni Deflate ni stockée."},
    {"MsgAdressageVirtuel", "Addressing: virtual-hosted, %1", "Adressage : hôte virtuel, %1"},
    {"MsgAdressageChemin", "Addressing: path-style, %1 (the endpoint is an IP address)", "Adressage : par chemin, %1 (l'endpoint est une adresse IP)"},
    {"MsgRefusChiffre", "Bundle refused: the entry \"%1\" is encrypted.", "Envoi refusé : l'entrée \"%1\" est chiffrée."},
    // The desktop: notifications, delivery status, drops, the tray's choices.
    {"MsgFichierRecu", "1 file received from %1 (%2)", "1 fichier reçu de %1 (%2)"},
    {"MsgFichiersRecus", "%1 files received from %2 (%3)", "%1 fichiers reçus de %2 (%3)"},
    {"MsgOuvrirDossier", "Open folder", "Ouvrir le dossier"},
    {"MsgEnvoiEchoue", "Your files could not be sent", "Vos fichiers n'ont pas pu être envoyés"},
    {"MsgEnregistrementEchoue", "This computer could not be registered", "Cet ordinateur n'a pas pu être enregistré"},
    {"MsgNouvelEssai", "Kestrow tries again every 30 seconds.", "Kestrow réessaie toutes les 30 secondes."},
    {"MsgReceptionEchoueeA", "Receiving failed at %1: %2", "Échec de la réception à %1 : %2"},
    {"MsgEnvoiEchoueA", "Sending failed at %1: %2", "Échec de l'envoi à %1 : %2"},
    {"MsgEnregistrementEchoueA", "Registration failed at %1: %2", "Échec de l'enregistrement à %1 : %2"},
    {"MsgEnAttente", "Waiting to be fetched", "En attente de récupération"},
    {"MsgEnAttenteDepuis", "Waiting since %1, removed at %2 if not fetched", "En attente depuis %1, supprimé à %2 s'il n'est pas récupéré"},
    {"MsgLivreA", "Delivered at %1", "Livré à %1"},
    {"MsgExpireA", "Not fetched: removed at %1", "Non récupéré : supprimé à %1"},
    {"MsgLivre", "Your files were fetched by the other computer", "Vos fichiers ont été récupérés par l'autre ordinateur"},
    {"MsgDeposerPourEnvoyer", "Drop to send", "Déposer pour envoyer"},
    {"frmMain.mnuAutostart.Caption", "Start with the session", "Démarrer avec la session"},
    {"frmMain.mnuNotifyDelivered.Caption", "Tell me when my files are fetched", "Me prévenir quand mes fichiers sont récupérés"},
    {"MsgEcritureImpossible", "Could not write %1: %2", "Impossible d'écrire %1 : %2"},
    {"MsgInstanceMuette", "Kestrow is already running but did not answer; nothing was handed over.", "Kestrow est déjà lancé mais n'a pas répondu ; rien ne lui a été transmis."},
};
// clang-format on

using TDictionary = std::unordered_map<std::string_view, std::string_view>;

struct TTranslationTable {
    TDictionary English;
    TDictionary French;
};

// Built on first use, which is before any window exists, and only read after.
const TTranslationTable& Table() {
    static const TTranslationTable table = [] {
        TTranslationTable t;
        for (const TTranslationRow& row : TranslationRows) {
            t.English.emplace(row.Key, row.English);
            t.French.emplace(row.Key, row.French);
        }
        return t;
    }();
    return table;
}

std::atomic<TLanguage> Language{TLanguage::lgEnglish};

} // namespace

TLanguage CurrentLanguage() {
    return Language.load();
}

void SetCurrentLanguage(TLanguage language) {
    Language.store(language);
}

std::string TranslateKey(const std::string& key) {
    const TDictionary& dictionary = CurrentLanguage() == TLanguage::lgFrench ? Table().French : Table().English;
    const auto it = dictionary.find(key);
    if (it == dictionary.end()) {
        return "[" + key + "]";
    }
    return std::string(it->second);
}

} // namespace kestrow
