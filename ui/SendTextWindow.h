#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kestrow {

// "Send text ...": a note or a link, typed or pasted, for the other computer.
class TfrmSendText : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSendText(QWidget* parent = nullptr);
    QString Text() const;

private:
    void OnChangeTracking();

    QLabel* lblText = nullptr;
    QPlainTextEdit* memText = nullptr;
    QPushButton* bbtSend = nullptr;
    QPushButton* bbtCancel = nullptr;
};

// Shows the window modally: the text to send, or empty text when cancelled.
QString AskTextToSend(QWidget* parent = nullptr);

} // namespace kestrow
