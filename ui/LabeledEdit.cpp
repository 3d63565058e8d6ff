#include "ui/LabeledEdit.h"

namespace kestrow {

namespace {
// Space between the caption's bottom and the edit's top.
constexpr int LabelSpacing = 3;
} // namespace

TLabeledEdit::TLabeledEdit(QWidget* parent) : QLineEdit(parent), FEditLabel(new TBoundLabel(parent)) {
    FEditLabel->setBuddy(this);
    PlaceLabel();
}

void TLabeledEdit::PlaceLabel() {
    // By the font, not the text: the caption is usually set after placement.
    const int height = FEditLabel->fontMetrics().height();
    FEditLabel->setGeometry(x(), y() - height - LabelSpacing, width(), height);
}

void TLabeledEdit::moveEvent(QMoveEvent* event) {
    QLineEdit::moveEvent(event);
    PlaceLabel();
}

void TLabeledEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    PlaceLabel();
}

void TLabeledEdit::showEvent(QShowEvent* event) {
    QLineEdit::showEvent(event);
    PlaceLabel();
    if (FEditLabel->isHidden()) {
        FEditLabel->show();
    }
}

void TLabeledEdit::hideEvent(QHideEvent* event) {
    QLineEdit::hideEvent(event);
    if (isHidden()) { // hidden itself, not with its window
        FEditLabel->hide();
    }
}

} // namespace kestrow
