/*
 * Draws the drag overlay: a translucent dark rounded panel with a dashed white border, an icon
 * above the middle and the set text below it. The widget passes mouse events through, and SetText
 * repaints it.
 */
#include "ui/DropTarget.h"

#include <QIcon>
#include <QPainter>

namespace kestrow {

TDropTarget::TDropTarget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TDropTarget::SetText(const QString& text) {
    FText = text;
    update();
}

void TDropTarget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(6, 6, -6, -6);
    painter.setBrush(QColor(0, 0, 0, 140));
    QPen dashes(QColor(255, 255, 255, 230), 3, Qt::DashLine);
    dashes.setDashPattern({4, 3});
    painter.setPen(dashes);
    painter.drawRoundedRect(frame, 14, 14);

    // The icon is a third of the smaller side, and its bottom sits on the middle line. A 600x390
    // overlay gives a 130-pixel icon from y 65 to y 195.
    const int iconSide = std::min(width(), height()) / 3;
    const QRect icon((width() - iconSide) / 2, height() / 2 - iconSide, iconSide, iconSide);
    QIcon(":/icons/cloud-upload.svg").paint(&painter, icon);

    QFont big = font();
    // The text size follows the height, never under 12 pixels: 390 high gives 30.
    big.setPixelSize(std::max(12, height() / 13));
    big.setBold(true);
    painter.setFont(big);
    painter.setPen(Qt::white);
    const QRectF below(frame.left(), height() / 2 + 8, frame.width(), height() / 4);
    painter.drawText(below, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, FText);
}

} // namespace kestrow
