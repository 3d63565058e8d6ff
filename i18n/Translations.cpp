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
    {"frmConfig.lblWelcome.Caption", "Welcome to Kestrow. It moves your files between your two computers through an S3 bucket of your own. Type the bucket's endpoint, an access key pair that may read, write and delete in it, and the bucket's name: your storage provider's console gives all four.", "Bienvenue dans Kestrow. Il transfère vos fichiers entre vos deux ordinateurs par un bucket S3 à vous. Indiquez l'endpoint du bucket, une paire de clés d'accès qui peut y lire, écrire et supprimer, et le nom du bucket : la console de votre fournisseur de stockage donne les quatre."},
    {"frmConfig.bbtProviders.Caption", "Where to find them for each provider", "Où les trouver chez chaque fournisseur"},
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
    {"MsgRefusPlace", "Bundle refused: it needs %1, plus %2 kept free; %3 are free in %4.", "Envoi refusé : il faut %1, plus %2 gardés libres ; %3 sont libres dans %4."},
    {"MsgTailleMio", "%1 MiB", "%1 Mio"},
    {"MsgRefusChevauchement", "Bundle refused: the entries \"%1\" and \"%2\" share their bytes in the archive.", "Envoi refusé : les entrées \"%1\" et \"%2\" partagent leurs octets dans l'archive."},
    {"MsgRefusCollision", "Bundle refused: \"%1\" would put a file where a folder stands, or a folder where a file stands.", "Envoi refusé : \"%1\" mettrait un fichier à la place d'un dossier, ou un dossier à la place d'un fichier."},
    {"MsgRefusMethode", "Bundle refused: the entry \"%1\" uses compression method %2, neither Deflate nor stored.", "Envoi refusé : l'entrée \"%1\" utilise la méthode de compression %2, ni Deflate ni stockée."},
    {"MsgAdressageVirtuel", "Addressing: virtual-hosted, %1", "Adressage : hôte virtuel, %1"},
    {"MsgAdressageChemin", "Addressing: path-style, %1 (the endpoint is an IP address)", "Adressage : par chemin, %1 (l'endpoint est une adresse IP)"},
    {"MsgAdressageCheminTrouve", "Addressing: path-style, %1", "Adressage : par chemin, %1"},
    {"MsgEssaiVirtuel", "Tried virtual-hosted, %1: %2", "Essai par hôte virtuel, %1 : %2"},
    {"MsgEssaiChemin", "Tried path-style, %1: %2", "Essai par chemin, %1 : %2"},
    {"MsgEssaiBucketRepond", "the bucket answered", "le bucket a répondu"},
    {"MsgEssaiListeBuckets", "the list of your buckets came back, not the bucket: this server does not take the bucket from the host name", "la liste de vos buckets est revenue, pas le bucket : ce serveur ne prend pas le bucket dans le nom d'hôte"},
    {"MsgEssaiAutreReponse", "an answer that is not the listing of this bucket", "une réponse qui n'est pas la liste de ce bucket"},
    // A failed request in the user's words (storage/S3Errors), after "HTTP <code>: <reason>. " where a status came.
    {"MsgNonConfigure", "Kestrow is not set up yet: open the settings and fill in the endpoint, the keys and the bucket.", "Kestrow n'est pas encore configuré : ouvrez les réglages et remplissez l'endpoint, les clés et le bucket."},
    {"MsgS3SignatureFausse", "The secret access key is wrong: type it again in the settings (SignatureDoesNotMatch).", "La clé secrète est fausse : saisissez-la de nouveau dans les réglages (SignatureDoesNotMatch)."},
    {"MsgS3CleInconnue", "The access key ID %1 is unknown to this server: check it in the settings (InvalidAccessKeyId).", "L'identifiant de clé %1 est inconnu de ce serveur : vérifiez-le dans les réglages (InvalidAccessKeyId)."},
    {"MsgS3BucketInexistant", "The bucket %1 does not exist at this endpoint: check its name, or the addressing in the settings (NoSuchBucket).", "Le bucket %1 n'existe pas sur cet endpoint : vérifiez son nom, ou l'adressage dans les réglages (NoSuchBucket)."},
    {"MsgS3AutreBucket", "The server took %1 for the bucket's name, not %2: check the endpoint and the addressing in the settings (%3).", "Le serveur a pris %1 pour le nom du bucket, pas %2 : vérifiez l'endpoint et l'adressage dans les réglages (%3)."},
    {"MsgS3AccesRefuse", "This key may not read, write or delete in the bucket %1: give it these rights at your provider (AccessDenied).", "Cette clé n'a pas le droit de lire, d'écrire ou de supprimer dans le bucket %1 : donnez-lui ces droits chez votre fournisseur (AccessDenied)."},
    {"MsgS3HorlogeDecalee", "This computer's clock is off by %1 minutes: set it right, or turn on automatic time (RequestTimeTooSkewed).", "L'horloge de cet ordinateur est décalée de %1 minutes : remettez-la à l'heure, ou activez l'heure automatique (RequestTimeTooSkewed)."},
    {"MsgS3HorlogeDecaleeSansEcart", "This computer's clock is off by more than 15 minutes: set it right, or turn on automatic time (RequestTimeTooSkewed).", "L'horloge de cet ordinateur est décalée de plus de 15 minutes : remettez-la à l'heure, ou activez l'heure automatique (RequestTimeTooSkewed)."},
    {"MsgS3RegionAttendue", "The server asks for the region %1, and refused the request signed for it too (AuthorizationHeaderMalformed).", "Le serveur demande la région %1, et a refusé aussi la requête signée pour elle (AuthorizationHeaderMalformed)."},
    {"MsgS3RegionRefusee", "The server refused the region the request was signed for, without naming its own (AuthorizationHeaderMalformed).", "Le serveur a refusé la région pour laquelle la requête était signée, sans nommer la sienne (AuthorizationHeaderMalformed)."},
    {"MsgS3ObjetInexistant", "The object %1 is not in the bucket (NoSuchKey).", "L'objet %1 n'est pas dans le bucket (NoSuchKey)."},
    {"MsgS3EnvoiEnPartiesDisparu", "The upload in parts is no longer in the bucket: it was completed or cancelled (NoSuchUpload).", "L'envoi en plusieurs parties n'est plus dans le bucket : il a été terminé ou annulé (NoSuchUpload)."},
    {"MsgReseauNomInconnu", "The endpoint cannot be reached: the name %1 is not found. Check the endpoint and the network (%2).", "L'endpoint est injoignable : le nom %1 est introuvable. Vérifiez l'endpoint et le réseau (%2)."},
    {"MsgReseauRefuse", "The endpoint cannot be reached: nothing answers at %1. Check the endpoint, and that the server runs (%2).", "L'endpoint est injoignable : rien ne répond à %1. Vérifiez l'endpoint, et que le serveur fonctionne (%2)."},
    {"MsgReseauDelai", "The endpoint cannot be reached: %1 did not answer in time. Check the endpoint and the network (%2).", "L'endpoint est injoignable : %1 n'a pas répondu à temps. Vérifiez l'endpoint et le réseau (%2)."},
    {"MsgReseauHttpSimple", "The server at %1 speaks plain HTTP, not HTTPS: type http:// before the endpoint (%2).", "Le serveur %1 parle HTTP simple, pas HTTPS : tapez http:// devant l'endpoint (%2)."},
    {"MsgReseauTls", "The secure connection to %1 failed: check the endpoint, and that the server's certificate is valid (%2).", "La connexion sécurisée à %1 a échoué : vérifiez l'endpoint, et que le certificat du serveur est valide (%2)."},
    {"MsgReseauCoupe", "The connection to %1 was cut off in the middle of the exchange: check the network (%2).", "La connexion à %1 a été coupée en cours d'échange : vérifiez le réseau (%2)."},
    // The addressing setting and the connection test in the settings dialog and kestrow-cli.
    {"frmConfig.lblAddressing.Caption", "Addressing", "Adressage"},
    {"MsgAdressageAuto", "Automatic", "Automatique"},
    {"MsgAdressageHoteVirtuel", "Virtual-hosted (bucket.endpoint)", "Hôte virtuel (bucket.endpoint)"},
    {"MsgAdressageParChemin", "Path-style (endpoint/bucket)", "Par chemin (endpoint/bucket)"},
    {"MsgTestAnnuler", "Cancel the test", "Annuler le test"},
    {"MsgRefusNomReserve", "Bundle refused: the entry \"%1\" has the name of the hidden files this program writes while it receives.", "Envoi refusé : l'entrée \"%1\" porte le nom des fichiers cachés que ce programme écrit pendant une réception."},
    {"MsgRefusChiffre", "Bundle refused: the entry \"%1\" is encrypted.", "Envoi refusé : l'entrée \"%1\" est chiffrée."},
    {"MsgRefusCleEtrangere", "Bundle refused: its manifest names the object %1, which is not an archive of %2.", "Envoi refusé : son manifeste désigne l'objet %1, qui n'est pas une archive de %2."},
    {"MsgNettoyageEchoue", "The bundle was received, but it could not be removed from the bucket; Kestrow tries again at the next poll and will not place it again: %1", "L'envoi a été reçu, mais il n'a pas pu être retiré du bucket ; Kestrow réessaie au prochain passage et ne le déposera pas une seconde fois : %1"},
    {"MsgNettoyageTitre", "A received bundle stays in the bucket", "Un envoi reçu reste dans le bucket"},
    {"MsgFichiersRemplaces", "%1 file(s) of the same name replaced: they are in the Trash.", "%1 fichier(s) du même nom remplacé(s) : ils sont dans la corbeille."},
    // Sealed bundles, the keyring and the usage event.
    {"MsgTrousseauVerrouille", "The keyring did not give Kestrow its secrets (%1): unlock it, then try again.", "Le trousseau n'a pas donné ses secrets à Kestrow (%1) : déverrouillez-le, puis réessayez."},
    {"MsgTrousseauAbsent", "Kestrow's secrets are kept in the desktop's keyring, which does not answer here (%1): open a session on the desktop, or type the secret key and the passphrase again to keep them on this computer without a keyring.", "Les secrets de Kestrow sont gardés dans le trousseau du bureau, qui ne répond pas ici (%1) : ouvrez une session sur le bureau, ou saisissez à nouveau la clé secrète et la phrase de passe pour les garder sur cet ordinateur sans trousseau."},
    {"MsgTrousseauRefuse", "The keyring refused to keep Kestrow's secrets (%1): unlock it, then save again.", "Le trousseau a refusé de garder les secrets de Kestrow (%1) : déverrouillez-le, puis enregistrez à nouveau."},
    {"MsgCleScellementAbsente", "Sealing is on, but this computer's sealing key is missing or damaged: set the passphrase again.", "Le scellement est activé, mais la clé de scellement de cet ordinateur manque ou est abîmée : saisissez à nouveau la phrase de passe."},
    {"MsgScelleAutrePhrase", "Bundle from %1 refused: it is sealed with another passphrase. Set the same passphrase on both computers.", "Envoi de %1 refusé : il est scellé avec une autre phrase de passe. Saisissez la même phrase de passe sur les deux ordinateurs."},
    {"MsgScellePasDePhrase", "Bundle from %1 refused: it is sealed, and this computer has no passphrase. Set the passphrase of %1 in the settings.", "Envoi de %1 refusé : il est scellé, et cet ordinateur n'a pas de phrase de passe. Saisissez la phrase de passe de %1 dans les réglages."},
    {"MsgScelleAbime", "Bundle from %1 refused: it is damaged or tampered with, and nothing of it was written. Send it again from %1.", "Envoi de %1 refusé : il est abîmé ou a été altéré, et rien n'en a été écrit. Envoyez-le à nouveau depuis %1."},
    {"MsgNonScelleRefuse", "Bundle from %1 refused: it is not sealed, and this computer takes only sealed bundles. Set the same passphrase on %1, then send it again.", "Envoi de %1 refusé : il n'est pas scellé, et cet ordinateur n'accepte que des envois scellés. Saisissez la même phrase de passe sur %1, puis envoyez-le à nouveau."},
    {"MsgScelleCourtAutre", "(sealed with another passphrase)", "(scellé avec une autre phrase de passe)"},
    {"MsgScelleCourtSans", "(sealed: this computer has no passphrase)", "(scellé : cet ordinateur n'a pas de phrase de passe)"},
    {"MsgScelleCourtAbime", "(damaged or tampered with)", "(abîmé ou altéré)"},
    {"MsgPhraseDifferente", "This passphrase is not the one the other computer set for this bucket. Type the same passphrase on both computers.", "Cette phrase de passe n'est pas celle que l'autre ordinateur a choisie pour ce bucket. Saisissez la même phrase de passe sur les deux ordinateurs."},
    {"MsgPhraseVerificationEchec", "The passphrase could not be checked against the bucket: %1", "La phrase de passe n'a pas pu être vérifiée auprès du bucket : %1"},
    {"MsgPhraseObjetIllisible", "The bucket's %1 is not a key file that Kestrow can use. Remove it from the bucket if no Kestrow computer wrote it (kestrow-cli config --reset-sealing), then set the passphrase again.", "Le fichier %1 du bucket n'est pas un fichier de clé que Kestrow peut utiliser. Retirez-le du bucket si aucun ordinateur Kestrow ne l'a écrit (kestrow-cli config --reset-sealing), puis saisissez à nouveau la phrase de passe."},
    {"MsgScellementActif", "Sealing is on: the bundles of this computer are sealed, and it takes only sealed bundles.", "Le scellement est activé : les envois de cet ordinateur sont scellés, et il n'accepte que des envois scellés."},
    {"MsgScellementInactif", "Sealing is off: bundles go as plain zip archives.", "Le scellement est désactivé : les envois partent en archives zip ordinaires."},
    {"frmConfig.ledtPassphrase.EditLabel.Caption", "Encryption passphrase", "Phrase de passe de chiffrement"},
    {"frmConfig.cbShowPassphrase.Caption", "Show", "Afficher"},
    {"frmConfig.bbtRemovePassphrase.Caption", "Remove", "Retirer"},
    {"frmConfig.lblPassphraseHelp.Caption", "Optional. Typed alike on both computers, it seals your bundles: the bucket's provider sees neither their names nor their contents, and only a computer that has it can place files in your Downloads. Sealed bundles are for Kestrow computers only.", "Facultative. Saisie à l'identique sur les deux ordinateurs, elle scelle vos envois : le fournisseur du bucket n'en voit ni les noms ni le contenu, et seul un ordinateur qui la connaît peut déposer des fichiers dans vos Téléchargements. Les envois scellés sont pour les ordinateurs Kestrow seulement."},
    {"frmConfig.cbUsageEvent.Caption", "Send one anonymous usage event at each start", "Envoyer un événement d'utilisation anonyme à chaque démarrage"},
    {"MsgPhraseGardee", "A passphrase is set: leave this empty to keep it", "En place : laissez vide pour la garder"},
    {"MsgPhraseRetiree", "Removed at OK: bundles go unsealed", "Retirée à la validation : envois non scellés"},
    {"MsgPhraseAucune", "None: bundles are not sealed", "Aucune : les envois ne sont pas scellés"},
    // The bucket's key file, a passphrase that can change, its strength, and
    // a bundle's identity and freshness.
    {"frmConfig.ledtPassphraseConfirm.EditLabel.Caption", "Once more", "Une fois encore"},
    {"frmConfig.bbtGeneratePassphrase.Caption", "Generate", "Générer"},
    {"frmConfig.bbtChangePassphrase.Caption", "Change passphrase...", "Changer la phrase de passe..."},
    {"frmConfig.lblPassphraseStrength.Caption", "", ""},
    {"frmChangePassphrase.Caption", "Change the encryption passphrase", "Changer la phrase de passe de chiffrement"},
    {"frmChangePassphrase.ledtOldPassphrase.EditLabel.Caption", "Current passphrase", "Phrase de passe actuelle"},
    {"frmChangePassphrase.ledtNewPassphrase.EditLabel.Caption", "New passphrase", "Nouvelle phrase de passe"},
    {"frmChangePassphrase.ledtNewPassphraseConfirm.EditLabel.Caption", "Type the new one again", "Saisissez la nouvelle à nouveau"},
    {"frmChangePassphrase.cbShowPassphrases.Caption", "Show", "Afficher"},
    {"frmChangePassphrase.bbtGeneratePassphrase.Caption", "Generate", "Générer"},
    {"frmChangePassphrase.lblNewPassphraseStrength.Caption", "", ""},
    {"frmChangePassphrase.lblChangeHelp.Caption", "The bucket's key stays: the bundles that wait stay good. The other computer sends and receives nothing until the new passphrase is typed there too; it is told so at its next send or receive.", "La clé du bucket reste : les envois en attente restent bons. L'autre ordinateur n'envoie ni ne reçoit plus rien tant que la nouvelle phrase de passe n'y est pas saisie aussi ; il en est averti à son prochain envoi ou à sa prochaine réception."},
    {"frmChangePassphrase.bbtOk.Caption", "Change", "Changer"},
    {"frmChangePassphrase.bbtCancel.Caption", "Cancel", "Annuler"},
    {"MsgForcePhrase", "Strength: %1 (%2 bits)", "Solidité : %1 (%2 bits)"},
    {"MsgForceTresFaible", "very weak", "très faible"},
    {"MsgForceFaible", "weak", "faible"},
    {"MsgForceBonne", "good", "bonne"},
    {"MsgForceForte", "strong", "forte"},
    {"MsgForceExcellente", "excellent", "excellente"},
    {"MsgPhraseTropFaible", "This passphrase is too easy to guess (%1; %2 bits are needed). Whoever can read the bucket can try guesses against it offline, without limit. Use four or more words that do not belong together, or let Kestrow generate one.", "Cette phrase de passe est trop facile à deviner (%1 ; il faut %2 bits). Quiconque peut lire le bucket peut l'essayer hors ligne, sans limite. Prenez quatre mots ou plus sans rapport entre eux, ou laissez Kestrow en générer une."},
    {"MsgPhrasesDifferentes", "The two passphrases typed differ: type the same one in both fields.", "Les deux phrases de passe saisies diffèrent : saisissez la même dans les deux champs."},
    {"MsgPhraseGeneree", "Generated: write it down, and type it on the other computer.", "Générée : notez-la, et saisissez-la sur l'autre ordinateur."},
    {"MsgPhraseCourse", "Another computer set a passphrase for this bucket at the same moment, and it is not this one: type the passphrase set on the other computer.", "Un autre ordinateur a choisi au même moment une phrase de passe pour ce bucket, et ce n'est pas celle-ci : saisissez la phrase de passe choisie sur l'autre ordinateur."},
    {"MsgPhraseRienAChanger", "The bucket has no %1: there is no passphrase to change. Set one instead.", "Le bucket n'a pas de %1 : il n'y a pas de phrase de passe à changer. Choisissez-en une."},
    {"MsgPhraseAncienneFausse", "The current passphrase typed is not this bucket's: nothing was changed.", "La phrase de passe actuelle saisie n'est pas celle de ce bucket : rien n'a été changé."},
    {"MsgPhraseChangeeEntreTemps", "The bucket's key file changed while the passphrase was being changed (on the other computer): nothing was changed here. Type the passphrase set there, then change it again if need be.", "Le fichier de clé du bucket a changé pendant le changement de phrase de passe (sur l'autre ordinateur) : rien n'a été changé ici. Saisissez la phrase de passe choisie là-bas, puis changez-la à nouveau s'il le faut."},
    {"MsgPhraseChangee", "The passphrase is changed. Type the new one on the other computer too: until then, it sends and receives nothing.", "La phrase de passe est changée. Saisissez aussi la nouvelle sur l'autre ordinateur : d'ici là, il n'envoie et ne reçoit rien."},
    {"MsgPhraseChangeeAilleurs", "The encryption passphrase of this bucket was changed on the other computer: nothing is sent or received here until you type the new one in the settings (kestrow-cli config --passphrase-stdin).", "La phrase de passe de chiffrement de ce bucket a été changée sur l'autre ordinateur : rien n'est envoyé ni reçu ici tant que vous n'avez pas saisi la nouvelle dans les réglages (kestrow-cli config --passphrase-stdin)."},
    {"MsgFichierClesDisparu", "The bucket's %1 is gone (sealing was reset, or someone removed it): nothing is sent or received here until you type the passphrase again in the settings (kestrow-cli config --passphrase-stdin).", "Le fichier %1 du bucket a disparu (le scellement a été réinitialisé, ou quelqu'un l'a retiré) : rien n'est envoyé ni reçu ici tant que vous n'avez pas saisi à nouveau la phrase de passe dans les réglages (kestrow-cli config --passphrase-stdin)."},
    {"MsgCleNonRetiree", "The sealing key went to the keyring, but the file that held it could not be removed: %1", "La clé de scellement est allée dans le trousseau, mais le fichier qui la gardait n'a pas pu être retiré : %1"},
    {"MsgNonScelleCourt", "(not sealed: it will be refused)", "(non scellé : il sera refusé)"},
    {"MsgScelleCourtAncien", "(sealed by an earlier version of Kestrow)", "(scellé par une version antérieure de Kestrow)"},
    {"MsgScelleAncien", "Bundle from %1 refused: it was sealed by an earlier version of Kestrow, and nothing of it was written. Update Kestrow on %1, then send it again.", "Envoi de %1 refusé : il a été scellé par une version antérieure de Kestrow, et rien n'en a été écrit. Mettez Kestrow à jour sur %1, puis envoyez-le à nouveau."},
    {"MsgScelleParCetOrdinateur", "Bundle in the place of %1 refused: it was sealed by this computer, and nothing of it was written. Someone who can write to the bucket moved it there.", "Envoi à la place de %1 refusé : il a été scellé par cet ordinateur, et rien n'en a été écrit. Quelqu'un qui peut écrire dans le bucket l'a déplacé là."},
    {"MsgScelleAutreExpediteur", "Bundle in the place of %1 refused: it was sealed by %2, and nothing of it was written. Someone who can write to the bucket moved it there.", "Envoi à la place de %1 refusé : il a été scellé par %2, et rien n'en a été écrit. Quelqu'un qui peut écrire dans le bucket l'a déplacé là."},
    {"MsgEnvoiAncienRemis", "An older bundle from %1 was put back in the bucket: it was not placed.", "Un envoi plus ancien de %1 a été remis dans le bucket : il n'a pas été déposé."},
    {"MsgRegistreAmbigu", "The bucket's devices.json is ambiguous: two of its computers have the key name %1, and so one place in the bucket. Nothing is received until one of them is removed (kestrow-cli devices --remove NAME) and one computer takes another name (COMPUTERNAME).", "Le fichier devices.json du bucket est ambigu : deux de ses ordinateurs ont le nom de clé %1, et donc une seule place dans le bucket. Rien n'est reçu tant que l'un d'eux n'est pas retiré (kestrow-cli devices --remove NOM) et qu'un ordinateur ne prend pas un autre nom (COMPUTERNAME)."},
    {"MsgCleNomPartagee", "This computer cannot pair: the registered computer %1 has the same key name, %2, and the two would share one place in the bucket. Start Kestrow on one of them with another name (COMPUTERNAME).", "Cet ordinateur ne peut pas s'appairer : l'ordinateur enregistré %1 a le même nom de clé, %2, et les deux partageraient une place dans le bucket. Démarrez Kestrow sur l'un d'eux avec un autre nom (COMPUTERNAME)."},
    {"MsgCliOptChangePassphrase", "change the encryption passphrase: reads the current one, then the new one twice, from the standard input", "change la phrase de passe de chiffrement : lit l'actuelle, puis la nouvelle deux fois, sur l'entrée standard"},
    {"MsgCliOptGeneratePassphrase", "make a strong passphrase from the system's random source and print it; with --passphrase-stdin or --change-passphrase, it is the new passphrase", "fabrique une phrase de passe solide à partir de la source aléatoire du système et l'affiche ; avec --passphrase-stdin ou --change-passphrase, c'est la nouvelle phrase de passe"},
    {"MsgCliOptResetSealing", "remove the bucket's key file when the passphrase is lost, after a confirmation", "retire le fichier de clé du bucket quand la phrase de passe est perdue, après une confirmation"},
    {"MsgCliOptYes", "confirm --reset-sealing without asking", "confirme --reset-sealing sans le demander"},
    {"MsgCliPhraseActuelle", "Current passphrase", "Phrase de passe actuelle"},
    {"MsgCliPhraseNouvelle", "New passphrase", "Nouvelle phrase de passe"},
    {"MsgCliPhraseEncore", "Type it again", "Saisissez-la à nouveau"},
    {"MsgCliPhraseGeneree", "Generated passphrase (write it down: it is not shown again): %1", "Phrase de passe générée (notez-la : elle n'est plus affichée) : %1"},
    {"MsgCliResetAvertir", "This removes the bucket's %1. Bundles sealed under its key that wait in the bucket can then be opened by no one: they stay there until their sender removes them, 60 minutes after they were sent. Both computers must then set a new passphrase.", "Ceci retire le fichier %1 du bucket. Les envois scellés sous sa clé qui attendent dans le bucket ne peuvent alors plus être ouverts par personne : ils y restent jusqu'à ce que leur expéditeur les retire, 60 minutes après leur envoi. Les deux ordinateurs doivent ensuite choisir une nouvelle phrase de passe."},
    {"MsgCliResetQuestion", "Type RESET to go on: ", "Tapez RESET pour continuer : "},
    {"MsgCliResetSansTerminal", "--reset-sealing asks for a confirmation on a terminal: add --yes to confirm it from a script.", "--reset-sealing demande une confirmation sur un terminal : ajoutez --yes pour la donner depuis un script."},
    {"MsgCliResetAnnule", "Nothing was reset.", "Rien n'a été réinitialisé."},
    {"MsgCliResetFait", "Sealing is reset: the bucket has no key file, and this computer seals nothing. Set a new passphrase (kestrow-cli config --passphrase-stdin), then type it on the other computer.", "Le scellement est réinitialisé : le bucket n'a plus de fichier de clé, et cet ordinateur ne scelle plus rien. Choisissez une nouvelle phrase de passe (kestrow-cli config --passphrase-stdin), puis saisissez-la sur l'autre ordinateur."},
    {"MsgCliFichierCles", "Key file", "Fichier de clé"},
    {"MsgStatistiquesDesactiver", "To turn them off: the settings, kestrow-cli config --usage-event off, or DO_NOT_TRACK=1.", "Pour les désactiver : les réglages, kestrow-cli config --usage-event off, ou DO_NOT_TRACK=1."},
    {"MsgCliOptPassphrase", "read the encryption passphrase from standard input, check it against the bucket and seal bundles with it", "lit la phrase de passe de chiffrement sur l'entrée standard, la vérifie auprès du bucket et scelle les envois avec elle"},
    {"MsgCliOptNoPassphrase", "forget the passphrase: bundles go and are taken unsealed", "oublie la phrase de passe : les envois partent et sont acceptés sans scellement"},
    {"MsgCliOptUsageEvent", "send the anonymous usage event at each start of the desktop program, or not", "envoie l'événement d'utilisation anonyme à chaque démarrage du programme de bureau, ou non"},
    {"MsgCliPhraseEnArgument", "The passphrase is never given on the command line, where other users could see it: type it after --passphrase-stdin, or send it through a pipe.", "La phrase de passe ne se donne jamais sur la ligne de commande, où d'autres utilisateurs pourraient la voir : tapez-la après --passphrase-stdin, ou passez-la par un tube."},
    {"MsgCliPhraseVide", "No passphrase was read from the standard input.", "Aucune phrase de passe n'a été lue sur l'entrée standard."},
    {"MsgCliScellement", "Sealing", "Scellement"},
    {"MsgCliActif", "on", "activé"},
    {"MsgCliInactif", "off", "désactivé"},
    {"MsgCliActifCle", "on (key %1)", "activé (clé %1)"},
    {"MsgCliCleSecreteGardee", "Secret key kept", "Clé secrète gardée"},
    {"MsgCliCleScellementGardee", "Sealing key kept", "Clé de scellement gardée"},
    {"MsgCliDansTrousseau", "in the desktop's keyring", "dans le trousseau du bureau"},
    {"MsgCliDansFichierObscurcie", "in %1, obfuscated", "dans %1, obscurcie"},
    {"MsgCliDansFichierPrive", "in %1, readable by you alone", "dans %1, lisible par vous seul"},
    {"MsgCliNulPart", "nowhere", "nulle part"},
    {"MsgCliEvenementUtilisation", "Usage event", "Événement d'utilisation"},
    {"MsgCliInactifDoNotTrack", "off (DO_NOT_TRACK is set)", "désactivé (DO_NOT_TRACK est défini)"},
    {"MsgCliProbleme", "Problem", "Problème"},
    // kestrow-cli: its messages, prompts and help.
    {"MsgCliAnnule", "Cancelled.", "Annulé."},
    {"MsgCliValeurManquante", "%1 needs a value.", "%1 attend une valeur."},
    {"MsgCliCommandeInconnue", "Unknown command: %1", "Commande inconnue : %1"},
    {"MsgCliArgumentInconnu", "Unknown argument: %1", "Argument inconnu : %1"},
    {"MsgCliCommandeManquante", "No command given.", "Aucune commande indiquée."},
    {"MsgCliVoirAide", "Run kestrow-cli --help for the commands, and kestrow-cli COMMAND --help for the options of one.", "Lancez kestrow-cli --help pour les commandes, et kestrow-cli COMMANDE --help pour les options de l'une d'elles."},
    {"MsgCliSecretEnArgument", "The secret key is never given on the command line, where other users could see it: type it after --secret-key-stdin, or send it through a pipe.", "La clé secrète ne se donne jamais sur la ligne de commande, où d'autres utilisateurs pourraient la voir : tapez-la après --secret-key-stdin, ou passez-la par un tube."},
    {"MsgCliOptionsIncompatibles", "%1 and %2 cannot be used together.", "%1 et %2 ne peuvent pas être utilisés ensemble."},
    {"MsgCliAucunChemin", "send needs at least one file or folder.", "send attend au moins un fichier ou un dossier."},
    {"MsgCliCheminIntrouvable", "No such file or folder: %1", "Fichier ou dossier introuvable : %1"},
    {"MsgCliConfigAide", "Set them with: kestrow-cli config --endpoint HOST --access-key ID --bucket NAME --secret-key-stdin", "Réglez-les avec : kestrow-cli config --endpoint HOTE --access-key ID --bucket NOM --secret-key-stdin"},
    {"MsgCliConfigEnregistree", "Settings saved in %1.", "Réglages enregistrés dans %1."},
    {"MsgCliCleSecreteVide", "No secret access key was read from the standard input.", "Aucune clé secrète n'a été lue sur l'entrée standard."},
    {"MsgCliFichierConfig", "Settings file", "Fichier de réglages"},
    {"MsgCliChoixAppareil", "Device to remove (1 or 2, Enter to remove none): ", "Appareil à supprimer (1 ou 2, Entrée pour n'en supprimer aucun) : "},
    {"MsgCliEnregistrementSansTerminal", "Two other devices are already registered, and without a terminal there is no one to choose which of them this computer replaces. Free a place with: kestrow-cli devices --remove NAME", "Deux autres appareils sont déjà enregistrés, et sans terminal personne ne peut choisir celui que cet ordinateur remplace. Libérez une place avec : kestrow-cli devices --remove NOM"},
    {"MsgCliCetAppareil", "(this computer)", "(cet ordinateur)"},
    {"MsgCliCetOrdinateur", "This computer: %1 (key name %2)", "Cet ordinateur : %1 (nom de clé %2)"},
    {"MsgCliAppareilsEnregistres", "Registered devices:", "Appareils enregistrés :"},
    {"MsgCliAucunAppareil", "No device is registered in this bucket.", "Aucun appareil n'est enregistré dans ce bucket."},
    {"MsgCliAppareilInconnu", "No registered device is named %1.", "Aucun appareil enregistré ne s'appelle %1."},
    {"MsgCliAppareilRetire", "%1 is no longer registered.", "%1 n'est plus enregistré."},
    {"MsgCliAucunPair", "No other computer is registered: nothing can be received.", "Aucun autre ordinateur n'est enregistré : rien ne peut être reçu."},
    {"MsgCliRienEnAttente", "nothing waiting", "rien en attente"},
    {"MsgCliEnvoiExpiration", "sent %1, removed from the bucket at %2 unless received", "envoyé le %1, retiré du bucket à %2 s'il n'est pas reçu"},
    {"MsgCliEnvoye", "Sent: %1 file(s), %2 waiting in the bucket.", "Envoyé : %1 fichier(s), %2 en attente dans le bucket."},
    {"MsgEnvoiTropGrand", "Not sent: the bundle would be larger than %1.", "Non envoyé : l'envoi dépasserait %1."},
    {"MsgCliRecu", "Received from %1 (%2 file(s), %3):", "Reçu de %1 (%2 fichier(s), %3) :"},
    {"MsgCliRienARecevoir", "Nothing waits for this computer.", "Rien n'attend cet ordinateur."},
    {"MsgCliPasDeTelechargements", "The Downloads folder cannot be found: name one with --into.", "Le dossier Téléchargements est introuvable : indiquez-en un avec --into."},
    {"MsgCliReceveurActif", "Another program already receives for this user: %1, process %2. Stop it first: two receivers would race on one bundle.", "Un autre programme reçoit déjà pour cet utilisateur : %1, processus %2. Arrêtez-le d'abord : deux récepteurs se disputeraient le même envoi."},
    {"MsgCliVeille", "Receiving every 30 seconds into %1; stop with Ctrl+C.", "Réception toutes les 30 secondes dans %1 ; arrêt par Ctrl+C."},
    {"MsgCliArrete", "Stopped.", "Arrêté."},
    {"MsgCliDossierMaison", "Not receiving into %1: it is your home folder or above it, where a bundle could replace your own files. Name a folder inside it.", "Pas de réception dans %1 : c'est votre dossier personnel ou un dossier au-dessus, où un envoi pourrait remplacer vos propres fichiers. Indiquez un dossier à l'intérieur."},
    {"MsgAppAide", "Usage: kestrow [--] [PATH...]\n       kestrow --help | --version\n\nWithout paths, starts Kestrow: its window, and the icon in the notification area\nthat keeps it receiving while the window is hidden. With paths, sends those\nfiles and folders to your other computer as one bundle and ends; when Kestrow\nalready runs, the paths go to it.\n\nOptions:\n  -h, --help     show this help\n  -V, --version  show the program's version\n  --             the arguments that follow are paths, even those that begin\n                 with -\n\nkestrow-cli does the same from a terminal or a script: see kestrow-cli --help.", "Usage : kestrow [--] [CHEMIN...]\n        kestrow --help | --version\n\nSans chemin, lance Kestrow : sa fenêtre, et l'icône de la zone de notification\nqui le laisse recevoir pendant que la fenêtre est cachée. Avec des chemins,\nenvoie ces fichiers et ces dossiers à votre autre ordinateur en un seul envoi,\npuis s'arrête ; quand Kestrow tourne déjà, les chemins lui sont confiés.\n\nOptions :\n  -h, --help     affiche cette aide\n  -V, --version  affiche la version du programme\n  --             les arguments qui suivent sont des chemins, même ceux qui\n                 commencent par -\n\nkestrow-cli fait de même depuis un terminal ou un script :\nvoir kestrow-cli --help."},
    {"MsgAppOptionInconnue", "Unknown option: %1. To send a file whose name begins with -, put -- before it: kestrow -- %1", "Option inconnue : %1. Pour envoyer un fichier dont le nom commence par -, placez -- devant : kestrow -- %1"},
    {"MsgCliUsage", "Usage:", "Usage :"},
    {"MsgCliCommandes", "Commands:", "Commandes :"},
    {"MsgCliOptions", "Options:", "Options :"},
    {"MsgCliCodesSortie", "Exit codes:", "Codes de sortie :"},
    {"MsgCliMetaCommande", "COMMAND", "COMMANDE"},
    {"MsgCliMetaOptions", "OPTIONS", "OPTIONS"},
    {"MsgCliMetaChemins", "PATH...", "CHEMIN..."},
    {"MsgCliMetaSujet", "[COMMAND]", "[COMMANDE]"},
    {"MsgCliMetaDossier", "DIR", "DOSSIER"},
    {"MsgCliMetaNom", "NAME", "NOM"},
    {"MsgCliMetaHote", "HOST", "HOTE"},
    {"MsgCliMetaId", "ID", "ID"},
    {"MsgCliMetaForme", "FORM", "FORME"},
    {"MsgCliMetaEtat", "STATE", "ETAT"},
    {"MsgCliPresentation", "Moves files between your two computers through your S3-compatible bucket, with the settings of the Kestrow desktop program.", "Déplace des fichiers entre vos deux ordinateurs par votre bucket compatible S3, avec les réglages du programme Kestrow de bureau."},
    {"MsgCliAideCommande", "Run kestrow-cli help COMMAND (or kestrow-cli COMMAND --help) for the options of a command.", "Lancez kestrow-cli help COMMANDE (ou kestrow-cli COMMANDE --help) pour les options d'une commande."},
    {"MsgCliEnregistrementPrealable", "send, receive and status register this computer in the bucket first.", "send, receive et status enregistrent d'abord cet ordinateur dans le bucket."},
    {"MsgCliResumeSend", "send files and folders as one bundle", "envoie des fichiers et des dossiers en un seul envoi"},
    {"MsgCliResumeReceive", "receive what waits for this computer, once or every 30 seconds", "reçoit ce qui attend cet ordinateur, une fois ou toutes les 30 secondes"},
    {"MsgCliResumeStatus", "this computer, the registered devices and the bundles waiting in each direction", "cet ordinateur, les appareils enregistrés et les envois en attente dans chaque sens"},
    {"MsgCliResumeDevices", "list the registered devices, or remove one", "liste les appareils enregistrés, ou en supprime un"},
    {"MsgCliResumeConfig", "show, change or test the settings", "affiche, change ou teste les réglages"},
    {"MsgCliResumeHistory", "the last sends and receipts of this computer", "les derniers envois et réceptions de cet ordinateur"},
    {"MsgCliResumeHelp", "the help of the program or of one command", "l'aide du programme ou d'une commande"},
    {"MsgCliDescSend", "Packs the files and folders into one bundle and puts it into the bucket, as the upload button does; a bundle of this computer that still waits there is replaced. Folders are sent with their subfolders. A path that begins with - goes after --.", "Emballe les fichiers et les dossiers en un seul envoi et le dépose dans le bucket, comme le bouton d'envoi ; un envoi de cet ordinateur qui y attend encore est remplacé. Les dossiers partent avec leurs sous-dossiers. Un chemin qui commence par - se place après --."},
    {"MsgCliDescReceive", "Receives the bundle that waits for this computer into the Downloads folder, and deletes it from the bucket. With --watch, looks again every 30 seconds, and removes this computer's own bundle once it has waited 60 minutes, until SIGINT or SIGTERM. One program receives for a user at a time.", "Reçoit dans le dossier Téléchargements l'envoi qui attend cet ordinateur, et le supprime du bucket. Avec --watch, regarde de nouveau toutes les 30 secondes, et retire l'envoi de cet ordinateur qui attend depuis 60 minutes, jusqu'à SIGINT ou SIGTERM. Un seul programme reçoit à la fois pour un utilisateur."},
    {"MsgCliDescStatus", "Shows this computer's name and key name, the registered devices, this computer's waiting bundle with the time it expires, and the other computer's waiting bundle with its files.", "Affiche le nom et le nom de clé de cet ordinateur, les appareils enregistrés, l'envoi en attente de cet ordinateur avec son heure d'expiration, et celui de l'autre ordinateur avec ses fichiers."},
    {"MsgCliDescDevices", "Lists the devices registered in the bucket (two at most), or removes one of them to free its place. It registers nothing, so it works from a third computer.", "Liste les appareils enregistrés dans le bucket (deux au plus), ou en retire un pour libérer sa place. Elle n'enregistre rien, et fonctionne donc depuis un troisième ordinateur."},
    {"MsgCliDescConfig", "Without options, shows the settings, the secret key masked. With --endpoint, --access-key, --bucket, --addressing or --secret-key-stdin, changes them; the secret key is read from the standard input, typed without echo on a terminal or sent through a pipe, never from the command line. With --passphrase-stdin, reads the encryption passphrase the same way (twice on a terminal), checks it against the bucket (the first computer to set one keeps the bucket's key file there, and a new passphrase must be strong enough) and seals bundles from then on; --no-passphrase turns sealing off. --change-passphrase reads the current passphrase, then the new one, and wraps the bucket's key under the new one: the other computer is told to type it. --generate-passphrase makes a strong passphrase from the system's random source and prints it; with --passphrase-stdin or --change-passphrase it is the new one, alone it changes nothing. --reset-sealing, once confirmed (by typing RESET, or --yes from a script), removes the bucket's key file when the passphrase is lost: the bundles sealed under its key can no longer be opened. --usage-event on|off says whether the desktop program sends its anonymous usage event. Without options, it also says where each secret is kept. With --test, runs the connection test of the settings window.", "Sans option, affiche les réglages, la clé secrète masquée. Avec --endpoint, --access-key, --bucket, --addressing ou --secret-key-stdin, les change ; la clé secrète est lue sur l'entrée standard, tapée sans écho sur un terminal ou passée par un tube, jamais sur la ligne de commande. Avec --passphrase-stdin, lit de la même façon la phrase de passe de chiffrement (deux fois sur un terminal), la vérifie auprès du bucket (le premier ordinateur qui en choisit une y laisse le fichier de clé du bucket, et une nouvelle phrase de passe doit être assez solide) et scelle désormais les envois ; --no-passphrase arrête le scellement. --change-passphrase lit la phrase de passe actuelle, puis la nouvelle, et enveloppe la clé du bucket sous la nouvelle : l'autre ordinateur est averti de la saisir. --generate-passphrase fabrique une phrase de passe solide à partir de la source aléatoire du système et l'affiche ; avec --passphrase-stdin ou --change-passphrase c'est la nouvelle, seule elle ne change rien. --reset-sealing, une fois confirmé (en tapant RESET, ou --yes depuis un script), retire le fichier de clé du bucket quand la phrase de passe est perdue : les envois scellés sous sa clé ne peuvent plus être ouverts. --usage-event on|off dit si le programme de bureau envoie son événement d'utilisation anonyme. Sans option, dit aussi où chaque secret est gardé. Avec --test, lance le test de la connexion de la fenêtre des réglages."},
    {"MsgCliDescHistory", "Lists the last sends and receipts of this computer, newest first, as the information box shows them: time, the other computer, the files and their size, the outcome, and for a receipt the folder it went to. It needs no settings.", "Liste les derniers envois et réceptions de cet ordinateur, le plus récent d'abord, comme la boîte d'informations les montre : heure, l'autre ordinateur, les fichiers et leur taille, le résultat, et pour une réception le dossier où elle est allée. Elle ne demande aucun réglage."},
    {"MsgCliDescHelp", "Shows the list of commands, or the usage and the options of COMMAND.", "Affiche la liste des commandes, ou l'usage et les options de COMMANDE."},
    {"MsgCliOptOnce", "receive what waits, then end (the default)", "reçoit ce qui attend, puis s'arrête (par défaut)"},
    {"MsgCliOptWatch", "look every 30 seconds until SIGINT or SIGTERM", "regarde toutes les 30 secondes jusqu'à SIGINT ou SIGTERM"},
    {"MsgCliOptInto", "put the files into DIR instead of the Downloads folder", "place les fichiers dans DOSSIER au lieu du dossier Téléchargements"},
    {"MsgCliOptJson", "print one JSON document, for scripts", "écrit un seul document JSON, pour les scripts"},
    {"MsgCliOptRemove", "remove the device NAME from the bucket's list", "retire l'appareil NOM de la liste du bucket"},
    {"MsgCliOptEndpoint", "the S3 endpoint host, without the bucket", "l'hôte du point d'accès S3, sans le bucket"},
    {"MsgCliOptAccessKey", "the access key ID", "l'identifiant de la clé d'accès"},
    {"MsgCliOptBucket", "the bucket's name", "le nom du bucket"},
    {"MsgCliOptAddressing", "how requests name the bucket: found by a listing (auto, the default), in the host name, or in the path", "comment les requêtes nomment le bucket : trouvé par une liste (auto, par défaut), dans le nom d'hôte, ou dans le chemin"},
    {"MsgCliOptSecretStdin", "read the secret access key from the standard input", "lit la clé d'accès secrète sur l'entrée standard"},
    {"MsgCliOptTest", "run the connection test", "lance le test de la connexion"},
    {"MsgCliOptHelp", "show this help", "affiche cette aide"},
    {"MsgCliOptVersion", "show the program's version", "affiche la version du programme"},
    {"MsgCliSortie0", "success; also a receive with nothing waiting, and a receive --watch stopped by a signal", "succès ; aussi un receive sans rien en attente, et un receive --watch arrêté par un signal"},
    {"MsgCliSortie1", "wrong usage; also: another program already receives for this user", "mauvaise utilisation ; aussi : un autre programme reçoit déjà pour cet utilisateur"},
    {"MsgCliSortie2", "not configured; also: the keyring keeps the settings' secrets locked", "pas de réglages ; aussi : le trousseau garde verrouillés les secrets des réglages"},
    {"MsgCliSortie3", "storage or network failure; also: this computer cannot be registered", "échec du stockage ou du réseau ; aussi : cet ordinateur ne peut pas être enregistré"},
    {"MsgCliSortie4", "a bundle refused (MD5, checks before unpacking, size limit, sealing)", "un envoi refusé (MD5, contrôles avant décompression, taille limite, scellement)"},
    {"MsgCliSortie5", "cancelled (SIGINT, SIGTERM or SIGHUP during a command, or at the device prompt)", "annulé (SIGINT, SIGTERM ou SIGHUP pendant une commande, ou à la question de l'appareil)"},
    {"MsgCliValeurInvalide", "%1 takes one of: %2", "%1 prend l'une de ces valeurs : %2"},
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
    // The main window for the keyboard and screen readers: the buttons' names
    // and descriptions (never shown), and the folder send.
    {"frmMain.sbConfig.AccessibleName", "Settings", "Réglages"},
    {"frmMain.sbConfig.AccessibleDescription", "Opens the storage settings and the language (Ctrl+,)", "Ouvre les réglages du stockage et la langue (Ctrl+,)"},
    {"frmMain.sbUpload.AccessibleName", "Send files", "Envoyer des fichiers"},
    {"frmMain.sbUpload.AccessibleDescription", "Chooses files to send to your other computer (Ctrl+O; a folder: Ctrl+Shift+O)", "Choisit des fichiers à envoyer à votre autre ordinateur (Ctrl+O ; un dossier : Ctrl+Maj+O)"},
    {"frmMain.sbInfo.AccessibleName", "Information", "Informations"},
    {"frmMain.sbInfo.AccessibleDescription", "Lists the files waiting in the bucket and the recent transfers (Ctrl+I)", "Liste les fichiers en attente dans le bucket et les transferts récents (Ctrl+I)"},
    {"frmMain.sbAbout.AccessibleName", "About", "À propos"},
    {"frmMain.sbAbout.AccessibleDescription", "Version and news; its context menu holds the libraries used", "Version et nouvelles ; son menu contextuel donne les bibliothèques utilisées"},
    {"frmMain.sbHide.AccessibleName", "Hide", "Masquer"},
    {"frmMain.sbHide.AccessibleDescription", "Hides the window; Kestrow goes on receiving from the notification area (Esc)", "Masque la fenêtre ; Kestrow continue de recevoir depuis la zone de notification (Échap)"},
    {"frmMain.sbExit.AccessibleName", "Quit", "Quitter"},
    {"frmMain.sbExit.AccessibleDescription", "Ends Kestrow: nothing is received until it runs again (Ctrl+Q)", "Arrête Kestrow : plus rien n'est reçu jusqu'au prochain lancement (Ctrl+Q)"},
    {"frmMain.sbCancel.AccessibleName", "Cancel the transfer", "Annuler le transfert"},
    {"frmMain.sbCancel.AccessibleDescription", "Stops the transfer that runs; nothing of it is left behind", "Arrête le transfert en cours ; il n'en reste rien"},
    {"frmMain.mnuSendFolder.Caption", "Send a folder ...", "Envoyer un dossier ..."},
    // The history of transfers: the information box and kestrow-cli history.
    {"MsgBucketIllisible", "The bucket could not be read: %1", "Le bucket n'a pas pu être lu : %1"},
    {"frmInformation.lblRecent.Caption", "Recent transfers", "Transferts récents"},
    {"frmInformation.bbtShowFiles.Caption", "Show files", "Afficher les fichiers"},
    {"frmInformation.bbtOk.Caption", "OK", "OK"},
    {"MsgHistoEnvoyeA", "Sent to %1", "Envoyé à %1"},
    {"MsgHistoEnvoye", "Sent", "Envoyé"},
    {"MsgHistoNonEnvoye", "Not sent", "Non envoyé"},
    {"MsgHistoRecuDe", "Received from %1", "Reçu de %1"},
    {"MsgHistoNonRecuDe", "Not received from %1", "Non reçu de %1"},
    {"MsgHistoFichier", "1 file, %1", "1 fichier, %1"},
    {"MsgHistoFichiers", "%1 files, %2", "%1 fichiers, %2"},
    {"MsgHistoEchec", "failed", "échec"},
    {"MsgHistoEchecTexte", "failed: %1", "échec : %1"},
    {"MsgHistoRefus", "refused: %1", "refusé : %1"},
    {"MsgHistoAnnule", "cancelled", "annulé"},
    {"MsgHistoDans", "in %1", "dans %1"},
    {"MsgHistoVide", "No transfer yet.", "Aucun transfert pour l'instant."},
    // The desktop program when another program receives for the user.
    {"MsgReceptionParAutre", "Another program receives your files", "Un autre programme reçoit vos fichiers"},
    {"MsgReceptionParAutreDetail", "%1 (process %2) receives for you; this window only sends until it stops.", "%1 (processus %2) reçoit pour vous ; cette fenêtre ne fait qu'envoyer jusqu'à ce qu'il s'arrête."},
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
    return TranslateKeyIn(key, CurrentLanguage());
}

std::string TranslateKeyIn(const std::string& key, TLanguage language) {
    const TDictionary& dictionary = language == TLanguage::lgFrench ? Table().French : Table().English;
    const auto it = dictionary.find(key);
    if (it == dictionary.end()) {
        return "[" + key + "]";
    }
    return std::string(it->second);
}

} // namespace kestrow
