#include "ui/QrCode.h"

#include <QLabel>
#include <QPixmap>

#include <QPainter>
#include <memory>
#include <qrencode.h>

namespace kestrow {

namespace {

constexpr int QuietZone = 4;

using TQrCode = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

TQrCode Encode(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return TQrCode(
        QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
}

} // namespace

QImage QrCodeImage(const QString& text, int moduleSide) {
    const TQrCode code = Encode(text);
    if (!code || moduleSide < 1) {
        return QImage();
    }
    const int modules = code->width + 2 * QuietZone;
    QImage image(modules * moduleSide, modules * moduleSide, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The low bit of each byte is the module's colour: 1 for black.
            if (code->data[y * code->width + x] & 1) {
                painter.fillRect((x + QuietZone) * moduleSide, (y + QuietZone) * moduleSide, moduleSide, moduleSide,
                                 Qt::black);
            }
        }
    }
    return image;
}

int QrModuleSideFor(const QString& text, int side) {
    const TQrCode code = Encode(text);
    if (!code) {
        return 4;
    }
    const int modules = code->width + 2 * QuietZone;
    return std::max(4, (side + modules - 1) / modules);
}

void ShowQrCode(QLabel* label, const QString& text, int side) {
    const QPixmap code = QPixmap::fromImage(QrCodeImage(text, QrModuleSideFor(text, side)));
    label->setPixmap(code);
    label->setMinimumSize(code.size());
}

} // namespace kestrow
