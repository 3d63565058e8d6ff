// The main window's choice of the computer a send goes to: beside the upload
// button, in the tray's menus, and asked for when a send from outside (the
// file manager, `kestrow FILE`) finds none chosen.
#include "app/EngineBridge.h"
#include "app/MainWindow.h"
#include "app/TrayMenu.h"
#include "bundle/Removal.h"
#include "bundle/Traffic.h"
#include "engine/LastTarget.h"
#include "engine/WithdrawalText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "ui/DevicesListWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>

namespace kestrow {

namespace {

// The data stored on the chooser's last entry and the choice value meaning every other computer.
// SendTargets compares a choice with it before comparing with any key name.
const char* const AllComputers = "all";

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

} // namespace

// Picks the file chooser's title. With two or more other computers, "all" gives the wording for
// every computer, and a matching key gives the wording filled with that computer's name. With
// fewer computers, or a key that matches none, it gives the plain title.
QString TfrmMain::SendChooserTitle(const QString& choice) const {
    if (FTargets.size() > 1 && choice == AllComputers) {
        return Translated("MsgChoisirFichiersEnvoiTous");
    }
    for (const TTargetComputer& target : FTargets) {
        if (FTargets.size() > 1 && QString::fromStdString(target.KeyName) == choice) {
            return QString::fromStdString(FillText(TranslateKey("MsgChoisirFichiersEnvoiA"), {target.ComputerName}));
        }
    }
    return Translated("MsgChoisirFichiersEnvoi");
}

// Keys in the order of FTargets. They are handed to JoinedSinceLastChoice and SaveLastTarget as
// the set of computers known now.
std::vector<std::string> TfrmMain::TargetKeyNames() const {
    std::vector<std::string> keys;
    for (const TTargetComputer& target : FTargets) {
        keys.push_back(target.KeyName);
    }
    return keys;
}

// Empty while the chooser is hidden, which is with fewer than two other computers. Otherwise it is
// the key stored on the selected entry, or "all".
QString TfrmMain::ChosenTarget() const {
    if (FTargets.size() < 2) {
        return QString();
    }
    return cbTarget->currentData().toString();
}

void TfrmMain::SetTargets(std::vector<TTargetComputer> targets) {
    FTargets = std::move(targets);
    // Read before the entries are cleared, so the saved choice can be selected again once they are
    // refilled.
    const QString last = QString::fromStdString(LoadLastTarget());
    // Blocks cbTarget's signals until the method returns, so clearing, refilling and reselecting
    // emit no change signals.
    const QSignalBlocker quiet(cbTarget);
    cbTarget->clear();
    for (const TTargetComputer& target : FTargets) {
        cbTarget->addItem(QString::fromStdString(target.ComputerName), QString::fromStdString(target.KeyName));
    }
    // The "all" entry always comes after every computer, so its index equals FTargets.size().
    cbTarget->addItem(Translated("MsgTousMesOrdinateurs"), QString(AllComputers));
    // As wide as its longest entry, leftwards from the upload button, as far
    // as the settings button; longer names are cut at their end.
    constexpr int Right = 226 - 4;
    constexpr int Narrowest = 112;
    constexpr int Widest = Right - 44;
    // Right is 222 and Widest is 178. A hint of 90 is raised to 112 and placed at x 110. A hint of
    // 300 is cut to 178 and placed at x 44.
    const int wide = std::clamp(cbTarget->sizeHint().width(), Narrowest, Widest);
    cbTarget->setGeometry(Right - wide, 10, wide, 24);
    // A remembered key that is no longer listed gives -1 here, so the first computer is selected
    // instead.
    const int remembered = cbTarget->findData(last);
    cbTarget->setCurrentIndex(remembered >= 0 ? remembered : 0);
    cbTarget->setToolTip(Translated("MsgEnvoyerA"));
    // With one other computer there is nothing to choose, as ever.
    cbTarget->setVisible(FTargets.size() > 1);
    QStringList names;
    QStringList keys;
    for (const TTargetComputer& target : FTargets) {
        names << QString::fromStdString(target.ComputerName);
        keys << QString::fromStdString(target.KeyName);
    }
    // The tray gets empty lists when there is nothing to choose, matching the hidden chooser.
    FTray->SetTargets(FTargets.size() > 1 ? names : QStringList(), FTargets.size() > 1 ? keys : QStringList());
}

// Renames each traffic entry by its key. An empty key takes the single other computer's name, or a
// generic name when there are none or several. A key found in FTargets takes its current name. An
// unknown key keeps the name the traffic carried.
std::vector<TComputerTraffic> TfrmMain::Delivery() const {
    std::vector<TComputerTraffic> traffic = FDelivery.Traffic();
    for (TComputerTraffic& entry : traffic) {
        std::string& name = entry.Computer.ComputerName;
        if (entry.Computer.KeyName.empty()) {
            // A bundle of an earlier version: for the only other computer.
            name = FTargets.size() == 1 ? FTargets.front().ComputerName : TranslateKey("MsgAutreOrdinateur");
        } else if (const std::optional<TTargetComputer> known = FindTargetComputer(FTargets, entry.Computer.KeyName)) {
            name = known->ComputerName;
        }
    }
    return traffic;
}

void TfrmMain::RefreshTargets(std::function<void()> then) {
    // The registry is read on a pool thread with a copy of FConfig. The QPointer lets the posted
    // step see whether the window has been destroyed meanwhile.
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), then] {
        std::vector<TTargetComputer> targets;
        std::string ignored;
        bool read = false;
        try {
            read = ReadOtherComputers(config, targets, ignored);
        } catch (const std::exception&) {
            // A damaged registry: the choices stay as they were.
        }
        // Posted to qApp's thread, where SetTargets may touch widgets. If the read failed or
        // threw, the choices and FTargetsRead stay as they were, but then still runs.
        QMetaObject::invokeMethod(qApp, [window, targets, read, then] {
            if (!window) {
                return;
            }
            if (read) {
                window->SetTargets(targets);
                window->FTargetsRead = true;
            }
            if (then) {
                then();
            }
        });
    });
}

// Returns the targets to queue one send for each, or nullopt when the user cancels the question.
std::optional<std::vector<TSendTarget>> TfrmMain::SendTargets(const QString& choice, bool ask) {
    // One other computer (or none yet): the send goes as it always did.
    if (FTargets.size() < 2) {
        // A single default-constructed TSendTarget, the same as with exactly one other computer.
        return std::vector<TSendTarget>{TSendTarget()};
    }
    std::vector<TSendTarget> targets;
    // "All my computers" takes in one that joined since, as its words say.
    if (choice == AllComputers) {
        for (const TTargetComputer& target : FTargets) {
            targets.push_back({target.KeyName, false});
        }
        return targets;
    }
    // From outside the window (the file manager, `kestrow FILE`), where the
    // choice is not in sight: asked again once a computer joined since it
    // was made, which the user may want to send to.
    const bool joined = ask && JoinedSinceLastChoice(TargetKeyNames());
    for (const TTargetComputer& target : FTargets) {
        if (QString::fromStdString(target.KeyName) == choice && !joined) {
            return std::vector<TSendTarget>{{target.KeyName, false}};
        }
    }
    // An unmatched choice without ask falls back to the first computer. An example is a key whose
    // computer has since left.
    if (!ask) {
        return std::vector<TSendTarget>{{FTargets.front().KeyName, false}};
    }
    // Nothing chosen yet, or a computer joined since: asked, and remembered.
    QStringList items;
    for (const TTargetComputer& target : FTargets) {
        items << QString::fromStdString(target.ComputerName);
    }
    items << Translated("MsgTousMesOrdinateurs");
    // Items list the computers in FTargets order, then "all". With three computers, 0 to 2 pick a
    // computer and 3 picks all; any other result is taken as cancelled.
    const int chosen = Desktop().ChooseOne(DialogParent(), Translated("MsgEnvoyerA"), items);
    if (chosen < 0 || chosen >= items.size()) {
        return std::nullopt;
    }
    const QString key = chosen == static_cast<int>(FTargets.size())
                            ? QString(AllComputers)
                            : QString::fromStdString(FTargets[static_cast<size_t>(chosen)].KeyName);
    (void)SaveLastTarget(key.toStdString(), TargetKeyNames());
    cbTarget->setCurrentIndex(cbTarget->findData(key));
    // Without ask, this call cannot reach the question again. The key is either "all" or a listed
    // key, so it returns at one of the earlier branches.
    return SendTargets(key, false);
}

void TfrmMain::SendPathsTo(std::vector<std::string> paths, const QString& choice, bool ask) {
    // Nothing is queued if the user cancelled the question.
    const std::optional<std::vector<TSendTarget>> targets = SendTargets(choice, ask);
    if (!targets) {
        return;
    }
    Brisk();
    for (const TSendTarget& target : *targets) {
        // One job per target. In one-shot mode each job id is kept so the window can close after
        // the last of them ends.
        const uint64_t job = FTransfers->Engine().QueueSend(FConfig, paths, target);
        if (FOneShot) {
            FCloseAfterSends.insert(job);
        }
    }
}

// The target is settled before the text is asked for, so cancelling the chooser never opens the
// text prompt.
void TfrmMain::SendTextTo(const QString& choice) {
    // Not set up yet: the settings first, then the text.
    if (!FSettingsLoaded || !ConfigureFirst()) {
        return;
    }
    const std::optional<std::vector<TSendTarget>> targets = SendTargets(choice, true);
    if (!targets) {
        return;
    }
    Brisk();
    const QString text = Desktop().AskText(this);
    // A text of only whitespace sends nothing.
    if (text.trimmed().isEmpty()) {
        return;
    }
    for (const TSendTarget& target : *targets) {
        FTransfers->Engine().QueueSendText(FConfig, text.toStdString(), target);
    }
}

// Starts a chain in which each step reads off the window thread and then shows its dialog on it.
// It lists the devices, lets one be chosen, names what waits for it, asks for confirmation,
// removes it and refreshes the choices.
void TfrmMain::ManageDevices() {
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this)] {
        TDeviceList devices;
        std::string error;
        bool read = false;
        try {
            read = ReadRegisteredDevices(config, devices, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        QMetaObject::invokeMethod(qApp, [window, config, devices, read, error] {
            if (!window) {
                return;
            }
            if (!read) {
                ShowError(window->DialogParent(), error);
                return;
            }
            const int chosen =
                ChooseDeviceToRemove(devices, TfrmDevicesList::TPurpose::dpManaging, window->DialogParent());
            // A negative or out-of-range result means no device was chosen.
            if (chosen < 0 || static_cast<size_t>(chosen) >= devices.size()) {
                return;
            }
            const std::string name = devices[static_cast<size_t>(chosen)].ComputerName;
            window->ConfirmRemoval(name);
        });
    });
}

void TfrmMain::ConfirmRemoval(const std::string& name) {
    // What waits for the computer is named before anything goes.
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), name] {
        std::vector<TWaitingForComputer> waiting;
        std::string error;
        bool read = false;
        try {
            read = ReadWaitingFor(config, name, waiting, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        QMetaObject::invokeMethod(qApp, [window, config, name, waiting, read, error] {
            if (!window) {
                return;
            }
            if (!read) {
                ShowError(window->DialogParent(), error);
                return;
            }
            QStringList lines;
            for (const std::string& line : RemovalQuestionLines(name, waiting)) {
                lines << QString::fromStdString(line);
            }
            // Declining ends the chain here, and nothing is removed.
            if (!Desktop().AskYesNo(window->DialogParent(), lines.join('\n'))) {
                return;
            }
            window->RemoveChosenComputer(name);
        });
    });
}

void TfrmMain::RemoveChosenComputer(const std::string& name) {
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), name] {
        int removed = 0;
        TWithdrawnBundles withdrawn;
        std::string failure;
        bool done = false;
        try {
            done = RemoveComputer(config, name, removed, withdrawn, failure);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        QMetaObject::invokeMethod(qApp, [window, done, failure, name, removed, withdrawn] {
            if (!window) {
                return;
            }
            if (!done) {
                ShowError(window->DialogParent(), failure);
            } else if (removed > 0) {
                Desktop().ShowMessage(window->DialogParent(), TMessageKind::mkInformation,
                                      QString::fromStdString(RemovedText(name, withdrawn)));
            }
            window->RefreshTargets();
        });
    });
}

} // namespace kestrow
