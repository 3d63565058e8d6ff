#pragma once

#include <QString>
#include <QWidget>

namespace kestrow {

// A ring drawn over the main window's picture while a transfer runs: the
// share done as an arc and a percentage, the phase beneath it, and an extra
// line (sends waiting). A percentage below 0 draws a full, faint ring.
class TProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit TProgressRing(QWidget* parent = nullptr);

    void SetProgress(int percent, const QString& phase, const QString& extraLine);
    int Percent() const { return FPercent; }
    const QString& Phase() const { return FPhase; }
    const QString& ExtraLine() const { return FExtraLine; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int FPercent = -1;
    QString FPhase;
    QString FExtraLine;
};

} // namespace kestrow
