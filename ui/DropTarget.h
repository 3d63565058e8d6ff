#pragma once

#include <QString>
#include <QWidget>

namespace kestrow {

// Shown over the main window while files are dragged over it: a dashed frame,
// the upload icon and a word saying that a drop sends them. It lets mouse and
// drag events through to the window beneath.
class TDropTarget : public QWidget {
    Q_OBJECT
public:
    explicit TDropTarget(QWidget* parent = nullptr);
    void SetText(const QString& text);
    const QString& Text() const { return FText; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString FText;
};

} // namespace kestrow
