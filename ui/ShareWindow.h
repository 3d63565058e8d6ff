#pragma once

#include "share/Sharing.h"
#include "storage/StorageConfig.h"

#include <QDialog>
#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrow {

// "Share a link ...": says in plain words what a link gives away, asks how
// long it works, uploads the files, then shows the link with "Copy" and a QR
// code that a phone reads off the screen.
class TfrmShare : public QDialog {
    Q_OBJECT
public:
    TfrmShare(const TStorageConfig& config, std::vector<std::string> paths, QWidget* parent = nullptr);
    // Stops an upload under way (within a second) before the window goes.
    ~TfrmShare() override;

    // Uploads on a thread of its own; the link shows when it is made.
    void bbtShareClick();
    void bbtCopyClick();
    // The window as it shows a share made: the link, its QR code, its end.
    void ShowShare(const TShare& share);
    // The failure of the upload, in the window.
    void ShowFailure(const QString& text);

private:
    TStorageConfig FConfig;
    std::vector<std::string> FPaths;
    QString FUrl;
    std::thread FUpload;
    std::shared_ptr<std::atomic<bool>> FCancelled = std::make_shared<std::atomic<bool>>(false);

    QLabel* lblPlain = nullptr;
    QLabel* lblLifetime = nullptr;
    QComboBox* cbxLifetime = nullptr;
    QLabel* lblState = nullptr;
    QLineEdit* edtLink = nullptr;
    QLabel* imgQrCode = nullptr;
    QPushButton* bbtShare = nullptr;
    QPushButton* bbtCopy = nullptr;
    QPushButton* bbtClose = nullptr;
};

// Shows the window modally for the paths.
void ShowShareWindow(const TStorageConfig& config, std::vector<std::string> paths, QWidget* parent = nullptr);

} // namespace kestrow
