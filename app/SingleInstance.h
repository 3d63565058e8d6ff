#pragma once

#include <QByteArray>
#include <QObject>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace kestrow {

// One Kestrow per user and session, so that two never poll the bucket and
// race for the same bundle. The first start listens on a local socket in the
// user's runtime folder; a later start hands it the paths it was given and
// ends. Starting is serialised by a lock file beside the socket, so two
// starts at once never both listen.
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    enum class TRole {
        irFirst,      // this start runs: nothing else did, or no folder was fit for the socket
        irHandedOver, // another start runs and took the paths
        irNoAnswer,   // another start runs but did not take them
    };

    explicit TSingleInstance(QObject* parent = nullptr);
    ~TSingleInstance() override;

    // Takes the first place, or hands the paths, made absolute against this
    // start's working folder, to the start that holds it.
    TRole Start(const std::vector<std::string>& paths);
    // Stops listening: the program is ending.
    void Stop();

    // $XDG_RUNTIME_DIR when it is a folder of this user with mode 0700, else
    // the private temporary folder; empty when neither can be had.
    static std::filesystem::path Folder();

signals:
    // Another start's paths, in its order; none means "show yourself".
    void PathsHandedOver(const std::vector<std::string>& paths);

private:
    void OnConnection();
    void OnReadable(QLocalSocket* socket);

    QLocalServer* FServer = nullptr;
};

// The paths as a later start sends them: each made absolute against the
// working folder, "." parts dropped, nothing else resolved (a link stays a
// link); an empty path stays empty.
std::vector<std::string> AbsolutePaths(const std::vector<std::string>& paths,
                                       const std::filesystem::path& workingFolder);

// The message that carries them, and its reading: nullopt while incomplete,
// or for bytes that are not such a message (then `malformed` is set).
QByteArray PathsMessage(const std::vector<std::string>& paths);
std::optional<std::vector<std::string>> ReadPathsMessage(const QByteArray& bytes, bool& malformed);

} // namespace kestrow
