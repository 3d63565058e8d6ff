#pragma once

#include "ui/Desktop.h"

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace kestrow {

// The information box: what waits in the bucket and where this computer's
// last bundle stands, then the recent transfers, newest first, where a
// receipt can show its files in the file manager.
class TfrmInformation : public QDialog {
    Q_OBJECT
public:
    explicit TfrmInformation(const TInformation& information, QWidget* parent = nullptr);

    // Shows the files of the recent transfer selected, when it is a receipt.
    void bbtShowFilesClick();
    // Stops the share selected; its line goes once it has.
    void bbtStopSharingClick();

private:
    void OnSelectionChanged();

    TInformation FInformation;
    QLabel* lblWaiting = nullptr;
    QLabel* lblRecent = nullptr;
    QListWidget* lbxRecent = nullptr;
    QPushButton* bbtShowFiles = nullptr;
    QLabel* lblShares = nullptr;
    QListWidget* lbxShares = nullptr;
    QPushButton* bbtStopSharing = nullptr;
    QPushButton* bbtReceiveNow = nullptr;
    QPushButton* bbtDevices = nullptr;
    QPushButton* bbtOk = nullptr;
};

// Shows the information box modally.
void ShowInformationBox(const TInformation& information, QWidget* parent = nullptr);

} // namespace kestrow
