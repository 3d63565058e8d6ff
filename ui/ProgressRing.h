#pragma once

#include <QString>
#include <QWidget>

namespace kestrow {

// A ring drawn over the main window's picture while a transfer runs: the
// share done as an arc and a percentage, the phase beneath it, the rate and
// the time left, and an extra line (sends waiting). A percentage below 0
// draws a full, faint ring. A screen reader reads the same as one line.
class TProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit TProgressRing(QWidget* parent = nullptr);

    void SetProgress(int percent, const QString& phase, const QString& rateLine, const QString& extraLine);
    int Percent() const { return FPercent; }
    const QString& Phase() const { return FPhase; }
    const QString& RateLine() const { return FRateLine; }
    const QString& ExtraLine() const { return FExtraLine; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int FPercent = -1;
    QString FPhase;
    QString FRateLine;
    QString FExtraLine;
};

} // namespace kestrow
