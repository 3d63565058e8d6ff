// The settings dialog's group for this computer: its name, where received
// files go and what becomes of same-named files there.
#include "ui/ConfigDialog.h"

#include "common/Environment.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/ReceiveFolder.h"
#include "services/ShellKnownPath.h"
#include "ui/ConfigDialogParts.h"
#include "ui/Desktop.h"
#include "ui/LabeledEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>

namespace kestrow {

using namespace config_dialog;

// The fields are children of the group box, so their coordinates are relative to it, with Inner as
// its margin. Returns the row 8 below the check label, where the caller goes on.
int TfrmConfig::AddThisComputerFields(int top) {
    constexpr int Inner = 12;
    gbThisComputer = new QGroupBox(this);
    gbThisComputer->setObjectName("gbThisComputer");
    // Each edit reports changes to OnChangeTracking, and its label is named after it with "Label"
    // appended, so it can be found by name.
    const auto edit = [this](const char* name) {
        auto* field = new TLabeledEdit(gbThisComputer);
        field->setObjectName(name);
        field->EditLabel()->setObjectName(QString(name) + "Label");
        connect(field, &QLineEdit::textChanged, this, &TfrmConfig::OnChangeTracking);
        return field;
    };
    ledtComputerName = edit("ledtComputerName");
    ledtReceiveFolder = edit("ledtReceiveFolder");
    const int fieldHeight = ledtComputerName->sizeHint().height();
    const int labelHeight = ledtComputerName->fontMetrics().height();
    // 22 is left for the box's title, then the label and a 3-pixel gap: with a label 17 high, the
    // fields start at 42.
    const int row = 22 + labelHeight + 3;
    ledtComputerName->setGeometry(Inner, row, 190, fieldHeight);
    ledtReceiveFolder->setGeometry(Inner + 200, row, 190, fieldHeight);
    bbtChooseFolder = new QPushButton(gbThisComputer);
    bbtChooseFolder->setObjectName("bbtChooseFolder");
    bbtChooseFolder->setAutoDefault(true);
    // The button fills the rest of the 513-wide box: 513 - 24 - 396 = 93 wide.
    bbtChooseFolder->setGeometry(Inner + 396, row, 513 - 2 * Inner - 396, fieldHeight);
    connect(bbtChooseFolder, &QPushButton::clicked, this, &TfrmConfig::bbtChooseFolderClick);
    lblSameNames = new QLabel(gbThisComputer);
    lblSameNames->setObjectName("lblSameNames");
    const int namesTop = row + fieldHeight + 8;
    lblSameNames->setGeometry(Inner, namesTop, 513 - 2 * Inner, labelHeight);
    cbSameNames = new QComboBox(gbThisComputer);
    cbSameNames->setObjectName("cbSameNames");
    // Items carry the TSameNames value as data and have no text until TranslateThisComputer.
    // Loading and saving go by data, not by position.
    cbSameNames->addItem(QString(), static_cast<int>(TSameNames::snReplace));
    cbSameNames->addItem(QString(), static_cast<int>(TSameNames::snKeepBoth));
    lblSameNames->setBuddy(cbSameNames);
    cbSameNames->setGeometry(Inner, namesTop + labelHeight + 3, 513 - 2 * Inner, fieldHeight);
    // The bandwidth limit, in KB/s each way: the link's other users matter.
    const int limitsTop = cbSameNames->geometry().bottom() + 1 + 8;
    lblLimits = new QLabel(gbThisComputer);
    lblLimits->setObjectName("lblLimits");
    lblLimits->setGeometry(Inner, limitsTop, 513 - 2 * Inner, labelHeight);
    // The lambda takes the member pointers by reference, so it creates the label and its spin box
    // straight into them.
    const auto limit = [&](QLabel*& label, QSpinBox*& box, const char* labelName, const char* boxName, int left) {
        label = new QLabel(gbThisComputer);
        label->setObjectName(labelName);
        label->setGeometry(left, limitsTop + labelHeight + 3, 140, fieldHeight);
        box = new QSpinBox(gbThisComputer);
        box->setObjectName(boxName);
        box->setRange(0, 10000000);
        box->setGeometry(left + 144, limitsTop + labelHeight + 3, 96, fieldHeight);
        label->setBuddy(box);
        connect(box, &QSpinBox::valueChanged, this, &TfrmConfig::OnChangeTracking);
    };
    limit(lblUploadLimit, seUploadLimit, "lblUploadLimit", "seUploadLimit", Inner);
    limit(lblDownloadLimit, seDownloadLimit, "lblDownloadLimit", "seDownloadLimit", Inner + 250);
    // The box's height follows the spin boxes' bottom plus the inner margin.
    gbThisComputer->setGeometry(18, top, 513, seUploadLimit->geometry().bottom() + 1 + Inner);
    // What is wrong with a field, beneath them all: room for two lines.
    lblSettingsCheck = new QLabel(this);
    lblSettingsCheck->setObjectName("lblSettingsCheck");
    lblSettingsCheck->setWordWrap(true);
    lblSettingsCheck->setTextFormat(Qt::PlainText);
    lblSettingsCheck->setStyleSheet("QLabel { color: #b00020; }");
    const int checkTop = gbThisComputer->geometry().bottom() + 1 + 6;
    // Two lines of the font; the label starts hidden.
    lblSettingsCheck->setGeometry(18, checkTop, 513, lblSettingsCheck->fontMetrics().lineSpacing() * 2 + 2);
    lblSettingsCheck->hide();
    return lblSettingsCheck->geometry().bottom() + 1 + 8;
}

// Each setTabOrder puts the second widget right after the first. The calls chain from cbUsageEvent
// through this group to bbtTestConnection, so their order matters.
void TfrmConfig::OrderThisComputerTabs() {
    setTabOrder(cbUsageEvent, ledtComputerName);
    setTabOrder(ledtComputerName, ledtReceiveFolder);
    setTabOrder(ledtReceiveFolder, bbtChooseFolder);
    setTabOrder(bbtChooseFolder, cbSameNames);
    setTabOrder(cbSameNames, seUploadLimit);
    setTabOrder(seUploadLimit, seDownloadLimit);
    setTabOrder(seDownloadLimit, bbtTestConnection);
}

void TfrmConfig::LoadThisComputer(const TStorageConfig& config) {
    // Kept so that a name taken from COMPUTERNAME is never written back over the saved one.
    FSavedComputerName = config.ComputerName;
    // COMPUTERNAME names the computer for this run, whatever is saved.
    const std::string variable = EnvText("COMPUTERNAME");
    // Priority: the variable, then the saved name, then the host's. With the variable empty and
    // "desk" saved, the field shows "desk"; with both empty, it shows the host's name.
    const std::string name = !variable.empty()              ? variable
                             : !config.ComputerName.empty() ? config.ComputerName
                                                            : HostComputerName();
    ledtComputerName->setText(QString::fromStdString(name));
    FNameFromVariable = !variable.empty();
    ledtComputerName->setEnabled(!FNameFromVariable);
    ledtComputerName->setToolTip(variable.empty() ? QString() : Translated("MsgNomParVariable"));
    ledtReceiveFolder->setText(QFile::decodeName(QByteArray::fromStdString(config.ReceiveFolder)));
    // findData gives -1 for a value not among the items; std::max falls back to the first item,
    // Replace.
    cbSameNames->setCurrentIndex(std::max(0, cbSameNames->findData(static_cast<int>(config.SameNames))));
    // Bytes become KB/s by integer division, capped at the spin box's maximum so the cast to int
    // holds: 3,000,000 bytes show as 2929.
    seUploadLimit->setValue(static_cast<int>(std::min<int64_t>(config.UploadLimit / 1024, seUploadLimit->maximum())));
    seDownloadLimit->setValue(
        static_cast<int>(std::min<int64_t>(config.DownloadLimit / 1024, seDownloadLimit->maximum())));
}

void TfrmConfig::ThisComputerInto(TStorageConfig& config) const {
    // With the variable in force, the saved name goes back unchanged and the field's text is
    // ignored.
    config.ComputerName = FNameFromVariable ? FSavedComputerName : TrimmedField(ledtComputerName->text()).toStdString();
    // encodeName turns the folder into the local file-name encoding, which decodeName undoes on
    // loading.
    config.ReceiveFolder = QFile::encodeName(TrimmedField(ledtReceiveFolder->text())).toStdString();
    config.SameNames = static_cast<TSameNames>(cbSameNames->currentData().toInt());
    // Widened before multiplying: the maximum of 10,000,000 KB/s gives 10,240,000,000 bytes,
    // beyond an int.
    config.UploadLimit = static_cast<int64_t>(seUploadLimit->value()) * 1024;
    config.DownloadLimit = static_cast<int64_t>(seDownloadLimit->value()) * 1024;
}

void TfrmConfig::TranslateThisComputer() {
    // Keys in the order in which the items were added in AddThisComputerFields.
    const char* const sameNamesKeys[] = {"MsgMemesNomsRemplacer", "MsgMemesNomsGarder"};
    for (int i = 0; i < cbSameNames->count(); ++i) {
        cbSameNames->setItemText(i, Translated(sameNamesKeys[i]));
    }
    ledtReceiveFolder->setPlaceholderText(QString::fromStdString(
        FillText(TranslateKey("MsgDossierTelechargements"), {GetKnownFolderPath(FOLDERID_Downloads)})));
    // Otherwise the tooltip stays empty, as LoadThisComputer left it.
    if (FNameFromVariable) {
        ledtComputerName->setToolTip(Translated("MsgNomParVariable"));
    }
    // The form's translation gave these labels their keys: they say what they said.
    ShowSettingsCheck();
    lblTestResult->setText(FTestResult);
}

void TfrmConfig::bbtChooseFolderClick() {
    const QString folder =
        Desktop().ChooseFolder(this, QString::fromStdString(TranslateKey("MsgChoisirDossierReception")));
    // A cancelled chooser returns empty and leaves the field as it was. A chosen folder goes
    // through textChanged, and so through OnChangeTracking.
    if (!folder.isEmpty()) {
        ledtReceiveFolder->setText(folder);
    }
}

} // namespace kestrow
