#pragma once

#include "pairing/DevicePairing.h"

#include <QDialog>
#include <QString>
#include <vector>

class QGroupBox;
class QLabel;

namespace kestrow {

// The registered-devices dialog: every entry of the registry, each with a
// Remove button (the list scrolls past two), and Cancel.
class TfrmDevicesList : public QDialog {
    Q_OBJECT

public:
    // Why the list is shown: a computer joins (removing one is offered), the
    // registry is full (one must go), or the user opened it.
    enum class TPurpose { dpJoining, dpFull, dpManaging };
    explicit TfrmDevicesList(QWidget* parent = nullptr, TPurpose purpose = TPurpose::dpFull);

    // One group for each entry, in the registry's order.
    void ShowDevices(const TDeviceList& devices);

    int ChosenIndex() const { return FChosenIndex; }

private:
    struct TComputerGroup {
        QGroupBox* gbComputer = nullptr;
        QLabel* lblComputerName = nullptr;
        QLabel* lblUserName = nullptr;
        QLabel* lblRegisteredAt = nullptr;
    };

    TComputerGroup CreateComputerGroup(QWidget* parent, int number, const QString& title, int top);
    void bbtRemoveComputerClick(int tag);

    int FChosenIndex = -1;
    QWidget* FList = nullptr;
    std::vector<TComputerGroup> FComputer;
};

// A registration time in local time with the user's regional formats: short
// date, a blank and the long time; the date alone at local midnight.
QString FormatRegistrationTime(TUtcTime registeredAt);

// Shows the dialog modally and returns the position of the entry the user
// chose to remove, or -1 when the dialog closed without a choice. A list
// shorter than the registry's limit is a computer joining: removing one is
// offered, and none may be chosen.
int ChooseDeviceToRemove(const TDeviceList& devices, QWidget* parent = nullptr);
// The same, for a list the user opened to remove a computer.
int ChooseDeviceToRemove(const TDeviceList& devices, TfrmDevicesList::TPurpose purpose, QWidget* parent);

} // namespace kestrow
