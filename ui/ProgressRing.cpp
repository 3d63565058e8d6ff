#include "ui/ProgressRing.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrow {

TProgressRing::TProgressRing(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TProgressRing::SetProgress(int percent, const QString& phase, const QString& rateLine, const QString& extraLine) {
    if (percent == FPercent && phase == FPhase && rateLine == FRateLine && extraLine == FExtraLine) {
        return;
    }
    FPercent = percent;
    FPhase = phase;
    FRateLine = rateLine;
    FExtraLine = extraLine;
    QStringList spoken{percent >= 0 ? QString("%1 %2%").arg(phase).arg(percent) : phase};
    for (const QString& line : {rateLine, extraLine}) {
        if (!line.isEmpty()) {
            spoken << line;
        }
    }
    setAccessibleName(spoken.join(", "));
    update();
}

void TProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    const QRectF disc((width() - side) / 2.0 + 2, (height() - side) / 2.0 + 2, side - 4, side - 4);
    // A dark backing keeps the ring and its text readable on either picture.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawEllipse(disc);

    const qreal thickness = side / 14.0;
    const QRectF ring = disc.adjusted(thickness, thickness, -thickness, -thickness);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 60), thickness, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(ring);
    if (FPercent >= 0) {
        painter.setPen(QPen(QColor(255, 255, 255, 235), thickness, Qt::SolidLine, Qt::RoundCap));
        // Clockwise from twelve o'clock; Qt counts sixteenths of a degree.
        painter.drawArc(ring, 90 * 16, -static_cast<int>(FPercent * 360 * 16 / 100));
    }

    painter.setPen(Qt::white);
    QFont big = font();
    big.setPixelSize(side / 5);
    big.setBold(true);
    painter.setFont(big);
    const QRectF upper(disc.left(), disc.top() + disc.height() * 0.16, disc.width(), disc.height() * 0.3);
    painter.drawText(upper, Qt::AlignCenter, FPercent >= 0 ? QString("%1%").arg(FPercent) : QString("…"));

    // Beneath: the phase, then the rate and the time left each on a line of
    // its own, then the sends waiting; what the ring has no room for is left out.
    QStringList lines{FPhase};
    lines << FRateLine.split(QString::fromUtf8(" \xC2\xB7 "), Qt::SkipEmptyParts);
    lines << FExtraLine;
    QFont small = font();
    small.setPixelSize(std::max(8, side / 13));
    const QFontMetricsF metrics(small);
    QRectF lower(disc.left() + thickness * 2, disc.top() + disc.height() * 0.47, disc.width() - thickness * 4,
                 metrics.height());
    painter.setFont(small);
    for (const QString& line : lines) {
        if (line.isEmpty() || lower.bottom() > disc.bottom() - thickness * 1.2) {
            continue;
        }
        painter.drawText(lower, Qt::AlignHCenter | Qt::AlignTop,
                         metrics.elidedText(line, Qt::ElideRight, lower.width()));
        lower.translate(0, metrics.height());
    }
}

} // namespace kestrow
