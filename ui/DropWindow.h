#pragma once

#include "share/Dropping.h"
#include "storage/StorageConfig.h"

#include <QDialog>
#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrow {

// "Receive from a phone ...": opens a drop (how long it takes files, and how
// much), then shows its link with "Copy", its QR code, the plain words on who
// may send and how much until when, what sealing does and does not hide, and
// "Stop". A drop still open when the window comes back is shown again. Where
// the bucket's provider does not serve the page, the window says so and
// offers nothing.
class TfrmDrop : public QDialog {
    Q_OBJECT
public:
    TfrmDrop(const TStorageConfig& config, std::string computerName, QWidget* parent = nullptr);
    // Waits for a request under way (within a second) before the window goes.
    ~TfrmDrop() override;

    void bbtOpenClick();
    void bbtStopClick();
    void bbtCopyClick();
    // The window as it shows an open drop: the link, its QR code, its end.
    void ShowDrop(const TDrop& drop);
    void ShowStopped();
    void ShowFailure(const QString& text);

private:
    void RunInBackground(std::function<void()> work);

    TStorageConfig FConfig;
    std::string FComputerName;
    TDrop FDrop;
    QString FUrl;
    std::thread FWork;
    std::shared_ptr<std::atomic<bool>> FGoing = std::make_shared<std::atomic<bool>>(false);

    QLabel* lblIntro = nullptr;
    QLabel* lblLifetime = nullptr;
    QComboBox* cbxLifetime = nullptr;
    QLabel* lblMax = nullptr;
    QComboBox* cbxMax = nullptr;
    QLabel* lblSafety = nullptr;
    QLabel* lblSealed = nullptr;
    QLabel* lblState = nullptr;
    QLineEdit* edtLink = nullptr;
    QLabel* imgQrCode = nullptr;
    QPushButton* bbtOpen = nullptr;
    QPushButton* bbtCopy = nullptr;
    QPushButton* bbtStop = nullptr;
    QPushButton* bbtClose = nullptr;
};

// Shows the window modally.
void ShowDropWindow(const TStorageConfig& config, const std::string& computerName, QWidget* parent = nullptr);

} // namespace kestrow
