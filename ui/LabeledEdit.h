#pragma once

#include <QLabel>
#include <QLineEdit>

namespace kestrow {

// The caption of a labelled edit. It is a label of its own class so that the
// form translation never takes it for a plain label: its text is reached only
// through the field's ".EditLabel.Caption" key.
class TBoundLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};

// A line edit with its caption above it, placed by the edit's geometry: the
// label is a sibling in the same parent and follows the edit when it moves,
// resizes, shows or hides.
class TLabeledEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TLabeledEdit(QWidget* parent);
    TBoundLabel* EditLabel() const { return FEditLabel; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void PlaceLabel();

    TBoundLabel* FEditLabel;
};

} // namespace kestrow
