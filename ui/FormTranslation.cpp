#include "ui/FormTranslation.h"

#include "i18n/Translations.h"
#include "ui/LabeledEdit.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QToolButton>
#include <QTranslator>

namespace kestrow {

namespace {

QString Translated(const QString& key) {
    return QString::fromStdString(TranslateKey(key.toStdString()));
}

void TranslateButton(QAbstractButton* button, const QString& base) {
    button->setText(Translated(base + ".Caption"));
    if (!button->toolTip().isEmpty()) {
        button->setToolTip(Translated(base + ".Hint"));
    }
}

// Qt's own helper widgets (scroll bars of a scroll area and the like) carry
// no name or a "qt_" one; they are not controls of the window.
bool IsOwnControl(const QWidget* widget) {
    const QString name = widget->objectName();
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

} // namespace

void TranslateForm(QWidget* control, const QString& prefix) {
    if (control == nullptr) {
        return;
    }
    const QList<QWidget*> children = control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        if (child->isWindow()) {
            continue; // a dialog owned by this window is not one of its controls
        }
        if (IsOwnControl(child)) {
            const QString base = prefix + "." + child->objectName();
            if (auto* edit = qobject_cast<TLabeledEdit*>(child)) {
                edit->EditLabel()->setText(Translated(base + ".EditLabel.Caption"));
            } else if (auto* speedButton = qobject_cast<QToolButton*>(child)) {
                TranslateButton(speedButton, base);
            } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
                TranslateButton(button, base); // push buttons and check boxes
            } else if (auto* group = qobject_cast<QGroupBox*>(child)) {
                group->setTitle(Translated(base + ".Caption"));
            } else if (auto* label = qobject_cast<QLabel*>(child); label && !qobject_cast<TBoundLabel*>(label)) {
                label->setText(Translated(base + ".Caption"));
            }
        }
        TranslateForm(child, prefix);
    }
}

void SetWindowsLanguage(TLanguage language) {
    SetCurrentLanguage(language);
    // One translator for the process, installed while French is in force;
    // "qt_fr" loads the French of each Qt module installed.
    static QTranslator* qtTexts = nullptr;
    if (!qtTexts) {
        qtTexts = new QTranslator(QCoreApplication::instance());
        (void)qtTexts->load(QStringLiteral("qt_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }
    QCoreApplication::removeTranslator(qtTexts);
    if (language == TLanguage::lgFrench && !qtTexts->isEmpty()) {
        QCoreApplication::installTranslator(qtTexts);
    }
}

} // namespace kestrow
