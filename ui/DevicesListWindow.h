#pragma once

#include "pairing/DevicePairing.h"

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;

namespace kestrow {

// The registered-devices dialog: the first two entries of the registry, each
// with a Remove button, and Cancel.
class TfrmDevicesList : public QDialog {
    Q_OBJECT

public:
    explicit TfrmDevicesList(QWidget* parent = nullptr);

    // Fills the groups from the first two entries; a group without an entry
    // is hidden.
    void ShowDevices(const TDeviceList& devices);

    int ChosenIndex() const { return FChosenIndex; }

private:
    struct TComputerGroup {
        QGroupBox* gbComputer = nullptr;
        QLabel* lblComputerName = nullptr;
        QLabel* lblUserName = nullptr;
        QLabel* lblRegisteredAt = nullptr;
    };

    TComputerGroup CreateComputerGroup(int number, const QString& title, int top);
    void bbtRemoveComputerClick(int tag);

    int FChosenIndex = -1;
    TComputerGroup FComputer[2];
};

// A registration time in local time with the user's regional formats: short
// date, a blank and the long time; the date alone at local midnight.
QString FormatRegistrationTime(TUtcTime registeredAt);

// Shows the dialog modally and returns 0 or 1, the position of the entry the
// user chose to remove, or -1 when the dialog closed without a choice.
int ChooseDeviceToRemove(const TDeviceList& devices, QWidget* parent = nullptr);

} // namespace kestrow
