#include "ui/Mnemonics.h"

#include <QAbstractButton>
#include <QHash>
#include <QLabel>
#include <QSet>
#include <QWidget>
#include <algorithm>

namespace kestrow {

namespace {

// A character that no text holds, standing for "&&" while the markers go.
const QChar Escaped(0xE000);

QString WithoutMarkers(const QString& text) {
    QString plain = text;
    plain.replace(QStringLiteral("&&"), Escaped);
    plain.remove('&');
    return plain;
}

// The positions a marker may take in the plain text, best first: word
// starts, then any other letter or digit; one position for each character.
QList<qsizetype> Candidates(const QString& plain) {
    QList<qsizetype> positions;
    QSet<QChar> seen;
    for (const bool wordStartsOnly : {true, false}) {
        for (qsizetype i = 0; i < plain.size(); ++i) {
            const QChar c = plain[i];
            const bool wordStart = i == 0 || !plain[i - 1].isLetterOrNumber();
            if (c != Escaped && c.isLetterOrNumber() && (!wordStartsOnly || wordStart) && !seen.contains(c.toLower())) {
                seen.insert(c.toLower());
                positions << i;
            }
        }
    }
    return positions;
}

// Gives each text a character of its own where the characters allow it: each
// takes its best free one in turn, and a text that finds none moves earlier
// ones (not the fixed) to other characters of theirs, as a matching does.
class TMnemonicMatching {
public:
    TMnemonicMatching(const QList<QString>& plains, int fixedCount) : FPlains(plains), FFixed(fixedCount) {
        for (const QString& plain : plains) {
            FCandidates << Candidates(plain);
            FChosen << -1;
        }
        for (int i = 0; i < FPlains.size(); ++i) {
            for (qsizetype position : FCandidates[i]) {
                const QChar c = Key(i, position);
                if (!FOwner.contains(c)) {
                    Take(i, position);
                    break;
                }
            }
        }
        for (int i = FFixed; i < FPlains.size(); ++i) {
            if (FChosen[i] < 0) {
                QSet<QChar> visited;
                (void)Place(i, visited);
            }
        }
    }

    qsizetype Chosen(int i) const { return FChosen[i]; }

private:
    QChar Key(int i, qsizetype position) const { return FPlains[i][position].toLower(); }

    void Take(int i, qsizetype position) {
        FChosen[i] = position;
        FOwner[Key(i, position)] = i;
    }

    bool Place(int i, QSet<QChar>& visited) {
        for (qsizetype position : FCandidates[i]) {
            const QChar c = Key(i, position);
            if (visited.contains(c)) {
                continue;
            }
            visited.insert(c);
            const auto owner = FOwner.constFind(c);
            if (owner == FOwner.constEnd() || (*owner >= FFixed && Place(*owner, visited))) {
                Take(i, position);
                return true;
            }
        }
        return false;
    }

    QList<QString> FPlains;
    int FFixed;
    QList<QList<qsizetype>> FCandidates;
    QList<qsizetype> FChosen;
    QHash<QChar, int> FOwner;
};

QString WithMarker(const QString& plain, qsizetype position) {
    QString marked = position < 0 ? plain : plain.left(position) + '&' + plain.mid(position);
    marked.replace(Escaped, QStringLiteral("&&"));
    return marked;
}

} // namespace

QString ShownText(const QString& text) {
    return WithMarker(WithoutMarkers(text), -1).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

void AssignMnemonics(QWidget* window) {
    // The buttons that close a dialog, and its help, keep their first letter:
    // "&OK", "&Cancel", "&Help" (whose few letters the fields above would
    // take); so does the settings' connection test, beneath many fields.
    QList<QWidget*> controls;
    for (const char* name : {"bbtOk", "bbtCancel", "bbtClose", "bbtHelp", "bbtTestConnection"}) {
        if (auto* button = window->findChild<QAbstractButton*>(name); button && button->window() == window) {
            controls << button;
        }
    }
    const int fixedCount = static_cast<int>(controls.size());
    for (QWidget* control : window->findChildren<QWidget*>()) {
        // A window of its own has mnemonics of its own.
        if (!controls.contains(control) && control->window() == window) {
            controls << control;
        }
    }
    QList<QWidget*> marked;
    QList<QString> plains;
    for (QWidget* control : controls) {
        if (auto* button = qobject_cast<QAbstractButton*>(control); button && !button->text().isEmpty()) {
            marked << control;
            plains << WithoutMarkers(button->text());
        } else if (auto* label = qobject_cast<QLabel*>(control);
                   label && label->buddy() && label->textFormat() != Qt::RichText) {
            marked << control;
            plains << WithoutMarkers(label->text());
        }
    }
    const TMnemonicMatching matching(plains, std::min(fixedCount, static_cast<int>(plains.size())));
    for (int i = 0; i < marked.size(); ++i) {
        const QString text = WithMarker(plains[i], matching.Chosen(i));
        if (auto* button = qobject_cast<QAbstractButton*>(marked[i])) {
            button->setText(text);
        } else {
            static_cast<QLabel*>(marked[i])->setText(text);
        }
    }
}

} // namespace kestrow
