/*
 * Shows the registered devices as one titled group each, stacked in a scrolling panel, each with a
 * Remove button that records the entry's position and accepts the dialog. The constructor builds
 * the fixed frame: an explanation chosen by purpose, the empty scroll area and Cancel. It
 * lengthens the window when that explanation wraps too far. ShowDevices must then fill the panel,
 * and may be called again, since it deletes the earlier groups first. ChooseDeviceToRemove runs
 * these steps modally and turns the outcome into a position or -1.
 */
#include "ui/DevicesListWindow.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "ui/Mnemonics.h"

#include <QDateTime>
#include <QFont>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimeZone>

#include <algorithm>

namespace kestrow {

namespace {

// Looks the key up in the translation table and converts the result for Qt widgets.
QString Tr(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

// Places the label at an absolute position, since no layout manages this dialog. Bold edits a copy
// of the label's own font, so the size and family it inherits from the dialog are kept.
QLabel* MakeLabel(QWidget* parent, const QString& objectName, int left, int top, bool bold) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Names come from the bucket: markup in them is shown as written.
    label->setTextFormat(Qt::PlainText);
    label->move(left, top);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

// The locale's long time format without its time-zone part, which the
// registration time does not show.
QString LongTimeFormatWithoutZone(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::LongFormat);
    // Removes each run of 't' that stands as a whole word, with the blanks around it. For example,
    // "h:mm:ss AP t" becomes "h:mm:ss AP " and then, once trimmed, "h:mm:ss AP".
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    return format.replace(zone, QStringLiteral(" ")).trimmed();
}

} // namespace

// All geometry is in fixed pixels for the 9-point font set here. dpManaging, like any purpose
// other than the first two, takes the last explanation key.
TfrmDevicesList::TfrmDevicesList(QWidget* parent, TPurpose purpose) : QDialog(parent) {
    setObjectName(QStringLiteral("frmDevicesList"));
    setFont(QFont(QStringLiteral("Segoe UI"), 9));
    setFixedSize(425, 325);
    setWindowTitle(Tr("frmDevicesList.Caption"));

    auto* lblExplanation = MakeLabel(this, QStringLiteral("lblExplanation"), 8, 16, false);
    lblExplanation->setText(Tr(purpose == TPurpose::dpFull      ? "frmDevicesList.lblExplanation.Caption"
                               : purpose == TPurpose::dpJoining ? "MsgAppareilsRejoindre"
                                                                : "MsgAppareilsGerer"));
    lblExplanation->setWordWrap(true);
    lblExplanation->setFixedWidth(409);
    // Words longer than two lines (the join's, in French) push the list and
    // the window down rather than run under the list.
    const int explanationBottom = 16 + lblExplanation->heightForWidth(409);
    // The list normally starts at y 50; the label's bottom plus a 4-pixel gap decides how far it
    // moves. Example: a wrapped height of 45 gives bottom 61 and extra 15, so the window becomes
    // 340 high and the list and Cancel move down by 15.
    const int extra = std::max(0, explanationBottom + 4 - 50);
    // The label's height is its wrapped height, so its text is not cut off.
    lblExplanation->setFixedHeight(explanationBottom - 16);
    if (extra > 0) {
        setFixedSize(425, 325 + extra);
    }

    // The computers, as many as the registry holds: past two, the list scrolls.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("saComputers"));
    // The area runs from y 50 to 282, six pixels above Cancel at 288; both move by the same extra.
    scroll->setGeometry(0, 50 + extra, 425, 232);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FList = new QWidget(scroll);
    FList->setObjectName(QStringLiteral("pnlComputers"));
    scroll->setWidget(FList);
    // The scroll area does not resize the panel. The size ShowDevices gives it is what decides
    // whether the list scrolls.
    scroll->setWidgetResizable(false);

    auto* bbtCancel = new QPushButton(QIcon(QStringLiteral(":/icons/cancel.svg")), Tr("bbtCancel.Caption"), this);
    bbtCancel->setObjectName(QStringLiteral("bbtCancel"));
    bbtCancel->setGeometry(327, 288 + extra, 90, 25);
    // With auto-default off, Cancel does not become the button Enter presses when it takes the
    // focus.
    bbtCancel->setAutoDefault(false);
    connect(bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
    AssignMnemonics(this);
}

// Number is 1-based: it suffixes every object name so that groups stay distinct, and number - 1 is
// the position that this group's Remove reports.
TfrmDevicesList::TComputerGroup TfrmDevicesList::CreateComputerGroup(QWidget* parent, int number, const QString& title,
                                                                     int top) {
    const QString n = QString::number(number);
    TComputerGroup group;
    group.gbComputer = new QGroupBox(title, parent);
    group.gbComputer->setObjectName(QStringLiteral("gbComputer") + n);
    group.gbComputer->setGeometry(8, top, 393, 97);

    const char* fieldKeys[] = {"frmDevicesList.lblComputerName.Caption", "frmDevicesList.lblUserName.Caption",
                               "frmDevicesList.lblRegisteredAt.Caption"};
    const QString fieldNames[] = {QStringLiteral("lblComputerName"), QStringLiteral("lblUserName"),
                                  QStringLiteral("lblRegisteredAt")};
    // The values start at x 113, or further right when a field name is wider
    // than the room before it (bold names in the system font, or in French).
    int valueLeft = 113;
    for (int row = 0; row < 3; ++row) {
        // Field names carry a trailing '_' so that the value labels can take the plain name. In
        // group 2, for example, these are "lblUserName2_" and "lblUserName2". The rows sit at y
        // 24, 45 and 66.
        QLabel* name = MakeLabel(group.gbComputer, fieldNames[row] + n + QLatin1Char('_'), 9, 24 + 21 * row, true);
        name->setText(Tr(fieldKeys[row]));
        // valueLeft only grows. A name whose hint is 110 wide gives 9 + 110 + 8 = 127, and all
        // three values then start at x 127.
        valueLeft = std::max(valueLeft, 9 + name->sizeHint().width() + 8);
    }
    constexpr int kRemoveLeft = 307;
    QLabel* values[3];
    for (int row = 0; row < 3; ++row) {
        values[row] = MakeLabel(group.gbComputer, fieldNames[row] + n, valueLeft, 24 + 21 * row, false);
    }
    group.lblComputerName = values[0];
    group.lblUserName = values[1];
    group.lblRegisteredAt = values[2];

    const int tag = number - 1; // the entry's position in the registry list
    auto* bbtRemove = new QPushButton(QIcon(QStringLiteral(":/icons/remove.svg")),
                                      Tr("frmDevicesList.bbtRemoveComputer.Caption"), group.gbComputer);
    bbtRemove->setObjectName(QStringLiteral("bbtRemoveComputer") + n);
    bbtRemove->setGeometry(kRemoveLeft, 24, 75, 57);
    // Words wider than the button (in French) keep their room: the icon goes.
    const QString words = QString(bbtRemove->text()).remove(QLatin1Char('&'));
    // Ampersands are removed first because they are not drawn. The words, the icon and 12 pixels
    // of padding must fit in the button's 75 pixels.
    if (bbtRemove->fontMetrics().horizontalAdvance(words) + bbtRemove->iconSize().width() + 12 > bbtRemove->width()) {
        bbtRemove->setIcon(QIcon());
    }
    for (QLabel* value : values) {
        // Values end 6 pixels before the Remove button: from x 113 that makes them 188 wide, and
        // never less than 80.
        value->setFixedWidth(std::max(kRemoveLeft - 6 - valueLeft, 80));
    }
    bbtRemove->setAutoDefault(false);
    bbtRemove->setProperty("Tag", tag);
    // The lambda captures tag by value, so each button reports its own entry.
    connect(bbtRemove, &QPushButton::clicked, this, [this, tag] { bbtRemoveComputerClick(tag); });
    return group;
}

void TfrmDevicesList::ShowDevices(const TDeviceList& devices) {
    for (TComputerGroup& group : FComputer) {
        // Deleting a group box deletes its labels and button with it.
        delete group.gbComputer;
    }
    FComputer.clear();
    constexpr int GroupStep = 120;
    // The result is compared with each i below to mark the entry that matches this computer and
    // user.
    const int thisOne = IndexOfDevice(devices, ThisComputerName(), ThisUserName());
    for (size_t i = 0; i < devices.size(); ++i) {
        // The first two keep their fixed English titles in every language.
        const QString title =
            i == 0   ? QStringLiteral("First computer")
            : i == 1 ? QStringLiteral("Second computer")
                     : QString::fromStdString(FillText(TranslateKey("MsgOrdinateurN"), {std::to_string(i + 1)}));
        TComputerGroup group =
            CreateComputerGroup(FList, static_cast<int>(i) + 1, title, 6 + GroupStep * static_cast<int>(i));
        // This computer among them, marked as the terminal's list marks it.
        group.lblComputerName->setText(
            QString::fromStdString(devices[i].ComputerName) +
            (static_cast<int>(i) == thisOne ? QStringLiteral(" ") + Tr("MsgCliCetAppareil") : QString()));
        group.lblUserName->setText(QString::fromStdString(devices[i].UserName));
        group.lblRegisteredAt->setText(FormatRegistrationTime(devices[i].RegisteredAt));
        // A child added to a panel that is already visible stays hidden until it is shown, as
        // happens on a refill.
        group.gbComputer->show();
        FComputer.push_back(group);
    }
    // Three entries make the panel 366 high, taller than the 232-pixel area. The width of 409
    // leaves 16 of the area's 425 pixels for the vertical scroll bar.
    FList->resize(409, 6 + GroupStep * static_cast<int>(devices.size()));
    // This runs again because the groups' labels and buttons did not exist when the constructor
    // called it.
    AssignMnemonics(this);
}

void TfrmDevicesList::bbtRemoveComputerClick(int tag) {
    // FChosenIndex stays -1 unless a Remove button sets it here.
    FChosenIndex = tag;
    accept();
}

QString FormatRegistrationTime(TUtcTime registeredAt) {
    // The clock's count is passed as milliseconds since the epoch, read as UTC and then converted
    // to local time.
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(registeredAt.time_since_epoch().count(), QTimeZone::utc()).toLocalTime();
    const QLocale locale;
    QString text = locale.toString(local.date(), QLocale::ShortFormat);
    // Only an exact local 00:00:00.000 drops the time part; one millisecond later, the time is
    // shown.
    if (local.time() != QTime(0, 0)) {
        text += QLatin1Char(' ') + locale.toString(local.time(), LongTimeFormatWithoutZone(locale));
    }
    return text;
}

int ChooseDeviceToRemove(const TDeviceList& devices, QWidget* parent) {
    // Lists at or above MaxRegisteredDevices get dpFull, shorter ones dpJoining. dpManaging is
    // reached only through the other overload.
    return ChooseDeviceToRemove(devices,
                                devices.size() >= MaxRegisteredDevices ? TfrmDevicesList::TPurpose::dpFull
                                                                       : TfrmDevicesList::TPurpose::dpJoining,
                                parent);
}

int ChooseDeviceToRemove(const TDeviceList& devices, TfrmDevicesList::TPurpose purpose, QWidget* parent) {
    TfrmDevicesList dialog(parent, purpose);
    dialog.ShowDevices(devices);
    // Only a Remove button accepts the dialog. Cancel, Escape and the close box reject it, which
    // gives -1.
    return dialog.exec() == QDialog::Accepted ? dialog.ChosenIndex() : -1;
}

} // namespace kestrow
