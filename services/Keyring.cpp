#include "services/Keyring.h"

#include "common/FileBytes.h"
#include "common/IniFile.h"
#include "i18n/Translations.h"
#include "storage/SecureStorage.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrow {

namespace {

const SecretSchema& KestrowSchema() {
    static const SecretSchema schema = {"com.vantrel.Kestrow.Secret",
                                        SECRET_SCHEMA_NONE,
                                        {{"secret", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"settings", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return schema;
}

const char* AttributeOf(TSecretName name) {
    return name == TSecretName::snS3SecretKey ? "s3-secret-key" : "sealing-key";
}

const char* LabelOf(TSecretName name) {
    return name == TSecretName::snS3SecretKey ? "Kestrow: S3 secret access key" : "Kestrow: sealing key";
}

struct TErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using TError = std::unique_ptr<GError, TErrorFree>;

struct TObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct THashUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct TListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// Gives up on the keyring once the limit has passed: a keyring that starts
// on demand and shows its prompt nowhere would otherwise hold the program,
// with no word, for as long as it runs. Every call of one operation shares
// one deadline.
class TKeyringDeadline {
public:
    explicit TKeyringDeadline(std::chrono::milliseconds limit)
        : FCancel(g_cancellable_new()), FWatch([this, limit] {
              std::unique_lock lock(FMutex);
              if (!FEnded.wait_for(lock, limit, [this] { return FOver; })) {
                  FExpired = true;
                  g_cancellable_cancel(FCancel);
              }
          }) {}
    ~TKeyringDeadline() {
        {
            std::lock_guard lock(FMutex);
            FOver = true;
        }
        FEnded.notify_all();
        FWatch.join();
        g_object_unref(FCancel);
    }
    TKeyringDeadline(const TKeyringDeadline&) = delete;
    TKeyringDeadline& operator=(const TKeyringDeadline&) = delete;

    GCancellable* Cancellable() const { return FCancel; }
    bool Expired() {
        std::lock_guard lock(FMutex);
        return FExpired;
    }

private:
    GCancellable* FCancel;
    std::mutex FMutex;
    std::condition_variable FEnded;
    bool FOver = false;
    bool FExpired = false;
    std::thread FWatch; // last: it starts once the rest is made
};

// No session bus (none named, or one whose socket is gone with its session),
// or none that has the service: the settings file keeps the secrets. Any
// other failure is the keyring's refusal, told as it is.
TSecretReply ReplyOf(GError* error, TKeyringDeadline& deadline) {
    TSecretReply reply;
    if (!error) {
        reply.Answer = TSecretAnswer::saDone;
        return reply;
    }
    // Cut off at the limit: as good as no keyring here, said in words.
    if (deadline.Expired()) {
        reply.Answer = TSecretAnswer::saNoService;
        reply.ErrorText = TranslateKey("MsgTrousseauMuet");
        reply.TimedOut = true;
        return reply;
    }
    const bool noBus = error->domain == G_IO_ERROR &&
                       (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED);
    const bool noService =
        noBus || (error->domain == G_DBUS_ERROR &&
                  (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                   error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND));
    reply.Answer = noService ? TSecretAnswer::saNoService : TSecretAnswer::saRefused;
    reply.ErrorText = error->message ? error->message : "";
    return reply;
}

// A session bus to talk to: the one named by DBUS_SESSION_BUS_ADDRESS, or the
// user's own in the runtime folder. None is launched here (an X11 autolaunch
// would start a bus without any service on it).
bool SessionBusNamed() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

using TService = std::unique_ptr<SecretService, TObjectUnref>;

// A service of its own for each use, with a session of its own: a keyring
// that was restarted meanwhile is met afresh, never through a stale session.
TService OpenService(TSecretReply& reply, TKeyringDeadline& deadline) {
    if (!SessionBusNamed()) {
        reply.Answer = TSecretAnswer::saNoService;
        reply.ErrorText = "no session bus";
        return nullptr;
    }
    GError* raw = nullptr;
    TService service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              deadline.Cancellable(), &raw));
    TError error(raw);
    if (!service) {
        reply = ReplyOf(error.get(), deadline);
        if (reply.Answer == TSecretAnswer::saDone) {
            reply.Answer = TSecretAnswer::saNoService;
        }
    }
    return service;
}

std::unique_ptr<GHashTable, THashUnref> AttributesOf(TSecretName name, const std::string& settings) {
    return std::unique_ptr<GHashTable, THashUnref>(
        secret_attributes_build(&KestrowSchema(), "secret", AttributeOf(name), "settings", settings.c_str(), nullptr));
}

} // namespace

TDesktopKeyring::TDesktopKeyring(std::filesystem::path settingsFile, bool mayPrompt, std::chrono::milliseconds limit)
    : FSettings(settingsFile.string()), FMayPrompt(mayPrompt), FLimit(limit) {}

TSecretReply TDesktopKeyring::Store(TSecretName name, const TSecret& secret) {
    TKeyringDeadline deadline(FLimit);
    TSecretReply reply;
    const TService service = OpenService(reply, deadline);
    if (!service) {
        return reply;
    }
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* raw = nullptr;
    (void)secret_service_store_sync(service.get(), &KestrowSchema(), AttributesOf(name, FSettings).get(),
                                    SECRET_COLLECTION_DEFAULT, LabelOf(name), value, deadline.Cancellable(), &raw);
    secret_value_unref(value);
    TError error(raw);
    return ReplyOf(error.get(), deadline);
}

TSecretReply TDesktopKeyring::Lookup(TSecretName name, TSecret& secret) {
    secret.clear();
    TKeyringDeadline deadline(FLimit);
    TSecretReply reply;
    const TService service = OpenService(reply, deadline);
    if (!service) {
        return reply;
    }
    // Found without unlocking first, so that a locked item is told as locked
    // and not taken for a missing one; and by its own attributes alone, since
    // a locked keyring does not match the schema's name.
    GError* raw = nullptr;
    std::unique_ptr<GList, TListFree> items(secret_service_search_sync(
        service.get(), nullptr, AttributesOf(name, FSettings).get(), SECRET_SEARCH_ALL, deadline.Cancellable(), &raw));
    TError error(raw);
    if (error) {
        return ReplyOf(error.get(), deadline);
    }
    if (!items) {
        reply.Answer = TSecretAnswer::saNotFound;
        return reply;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item) && !FMayPrompt) {
        reply.Answer = TSecretAnswer::saRefused;
        reply.ErrorText = "the keyring is locked";
        return reply;
    }
    if (secret_item_get_locked(item)) {
        // The desktop asks for the keyring's password, where it can.
        GList* unlocked = nullptr;
        GList one = {item, nullptr, nullptr};
        raw = nullptr;
        const gint count = secret_service_unlock_sync(service.get(), &one, deadline.Cancellable(), &unlocked, &raw);
        error.reset(raw);
        g_list_free_full(unlocked, g_object_unref);
        if (error) {
            return ReplyOf(error.get(), deadline);
        }
        if (count < 1) {
            reply.Answer = TSecretAnswer::saRefused;
            reply.ErrorText = "the keyring is locked";
            return reply;
        }
    }
    raw = nullptr;
    if (!secret_item_load_secret_sync(item, deadline.Cancellable(), &raw)) {
        error.reset(raw);
        reply = ReplyOf(error.get(), deadline);
        if (reply.Answer == TSecretAnswer::saDone) {
            reply.Answer = TSecretAnswer::saRefused;
            reply.ErrorText = "the keyring gave no secret";
        }
        return reply;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        reply.Answer = TSecretAnswer::saRefused;
        reply.ErrorText = "the keyring gave no secret";
        return reply;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    secret = TSecret(std::string_view(bytes, length));
    secret_value_unref(value);
    reply.Answer = TSecretAnswer::saDone;
    return reply;
}

TSecretReply TDesktopKeyring::Forget(TSecretName name) {
    TKeyringDeadline deadline(FLimit);
    TSecretReply reply;
    const TService service = OpenService(reply, deadline);
    if (!service) {
        return reply;
    }
    GError* raw = nullptr;
    (void)secret_service_clear_sync(service.get(), &KestrowSchema(), AttributesOf(name, FSettings).get(),
                                    deadline.Cancellable(), &raw);
    TError error(raw);
    return ReplyOf(error.get(), deadline);
}

TSecretReply TDesktopKeyring::HasDefaultCollection(bool& has) {
    has = false;
    TKeyringDeadline deadline(FLimit);
    TSecretReply reply;
    const TService service = OpenService(reply, deadline);
    if (!service) {
        return reply;
    }
    GError* raw = nullptr;
    std::unique_ptr<SecretCollection, TObjectUnref> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.Cancellable(), &raw));
    TError error(raw);
    has = collection != nullptr;
    return ReplyOf(error.get(), deadline);
}

std::string KeyringCreationNote(const std::filesystem::path& settingsFile) {
    TDesktopKeyring keyring(settingsFile, false);
    bool has = true;
    const TSecretReply reply = keyring.HasDefaultCollection(has);
    return reply.Answer == TSecretAnswer::saDone && !has ? TranslateKey("MsgTrousseauACreer") : std::string();
}

TSettingsFileSecrets::TSettingsFileSecrets(TIniFile& ini, std::string section, std::filesystem::path folder)
    : FIni(ini), FSection(std::move(section)), FFolder(std::move(folder)) {}

std::filesystem::path TSettingsFileSecrets::SealingKeyFile(const std::filesystem::path& folder) {
    return folder / "sealing.key";
}

TSecretReply TSettingsFileSecrets::Store(TSecretName name, const TSecret& secret) {
    TSecretReply reply;
    if (name == TSecretName::snS3SecretKey) {
        FIni.Write(FSection, "S3SecretKey", ObfuscateSecret(secret.View()));
        reply.Answer = TSecretAnswer::saDone;
        return reply;
    }
    const TSecret text = TSecret::Joined(secret.View(), "\n");
    const std::filesystem::path file = SealingKeyFile(FFolder);
    std::filesystem::path leftBehind;
    const int error = WriteSecretFileDurably(file, text.View(), 0600, &leftBehind);
    reply.Answer = error == 0 ? TSecretAnswer::saDone : TSecretAnswer::saRefused;
    if (error != 0) {
        reply.ErrorText = std::string(std::strerror(error)) + ": " + file.string() +
                          (leftBehind.empty() ? std::string() : LeftBehindText(leftBehind));
    }
    return reply;
}

TSecretReply TSettingsFileSecrets::Lookup(TSecretName name, TSecret& secret) {
    secret.clear();
    TSecretReply reply;
    if (name == TSecretName::snS3SecretKey) {
        secret = RevealSecret(FIni.Read(FSection, "S3SecretKey").value_or(std::string()));
        reply.Answer = secret.empty() ? TSecretAnswer::saNotFound : TSecretAnswer::saDone;
        return reply;
    }
    TSecret text;
    int error = 0;
    if (!ReadSecretFile(SealingKeyFile(FFolder), text, error)) {
        reply.Answer = TSecretAnswer::saNotFound;
        return reply;
    }
    std::string_view kept = text.View();
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) {
        kept.remove_suffix(1);
    }
    secret = TSecret(kept);
    reply.Answer = TSecretAnswer::saDone;
    return reply;
}

TSecretReply TSettingsFileSecrets::Forget(TSecretName name) {
    TSecretReply reply;
    reply.Answer = TSecretAnswer::saDone;
    if (name == TSecretName::snS3SecretKey) {
        if (FIni.Read(FSection, "S3SecretKey")) {
            FIni.Write(FSection, "S3SecretKey", "");
        }
        return reply;
    }
    std::error_code ec;
    std::filesystem::remove(SealingKeyFile(FFolder), ec);
    if (ec) {
        reply.Answer = TSecretAnswer::saRefused;
        reply.ErrorText = ec.message() + ": " + SealingKeyFile(FFolder).string();
    }
    return reply;
}

} // namespace kestrow
