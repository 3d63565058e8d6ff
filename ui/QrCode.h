#pragma once

#include <QImage>
#include <QString>

class QLabel;

namespace kestrow {

// The text as a QR code (libqrencode, error correction M, byte mode), black
// modules on white with the four-module quiet zone readers need, each module
// a square of `moduleSide` pixels. A null image when the text does not fit.
QImage QrCodeImage(const QString& text, int moduleSide);

// The module side that draws the code for the text at least `side` pixels
// wide: a phone held before a screen reads modules of 4 pixels and more.
int QrModuleSideFor(const QString& text, int side);

// Shows the text's code in the label, at least `side` pixels wide, and never
// cropped: a code cut at its edge cannot be read.
void ShowQrCode(QLabel* label, const QString& text, int side);

} // namespace kestrow
