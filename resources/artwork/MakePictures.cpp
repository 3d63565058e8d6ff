// Draws the main window's two pictures: a tunnel of concentric rings of small
// squares around a bright centre, blue for idle and orange for busy.
//   kestrow_make_pictures OUTPUT_FOLDER
// writes KestrowBlue.jpg and KestrowOrange.jpg (1080 by 1080). The files are
// committed; run this only to change the drawing.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QString>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr int Side = 1080;

// hue in degrees; the rest of the drawing is the same for both pictures.
QImage DrawTunnel(int hue) {
    QImage image(Side, Side, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(Side / 2.0, Side / 2.0);

    QRadialGradient background(centre, Side * 0.75);
    background.setColorAt(0.0, QColor::fromHsv(hue, 200, 90));
    background.setColorAt(0.45, QColor::fromHsv(hue, 230, 40));
    background.setColorAt(1.0, QColor::fromHsv(hue, 255, 12));
    p.fillRect(image.rect(), background);

    // Rings grow geometrically so that they read as depth; the squares keep
    // their size in proportion to the ring's radius.
    const double firstRadius = 46.0;
    const double growth = 1.16;
    const int ringCount = 22;
    for (int ring = ringCount - 1; ring >= 0; --ring) {
        const double radius = firstRadius * std::pow(growth, ring);
        const double square = radius * 0.085;
        const int count = static_cast<int>(std::round(2 * std::numbers::pi * radius / (square * 1.9)));
        const double depth = static_cast<double>(ring) / (ringCount - 1); // 0 near, 1 far from the centre
        const int value = static_cast<int>(255 - 170 * depth);
        const int saturation = static_cast<int>(70 + 170 * depth);
        const double twist = (ring % 2) * 0.5;
        for (int i = 0; i < count; ++i) {
            const double angle = 2 * std::numbers::pi * (i + twist) / count;
            const double pulse = 0.75 + 0.25 * std::sin(angle * 3 + ring * 0.7);
            QColor colour = QColor::fromHsv(hue, saturation, static_cast<int>(value * pulse));
            colour.setAlphaF(0.35 + 0.6 * (1 - depth));
            p.save();
            p.translate(centre + QPointF(std::cos(angle), std::sin(angle)) * radius);
            p.rotate(angle * 180 / std::numbers::pi);
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawRoundedRect(QRectF(-square / 2, -square / 2, square, square), square * 0.15, square * 0.15);
            p.restore();
        }
    }

    QRadialGradient glow(centre, 230);
    glow.setColorAt(0.0, QColor(255, 255, 255, 255));
    glow.setColorAt(0.12, QColor::fromHsv(hue, 60, 255, 235));
    glow.setColorAt(0.45, QColor::fromHsv(hue, 200, 255, 90));
    glow.setColorAt(1.0, QColor::fromHsv(hue, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, 230, 230);
    return image;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool blue = DrawTunnel(212).save(folder + "/KestrowBlue.jpg", "JPG", 88);
    const bool orange = DrawTunnel(26).save(folder + "/KestrowOrange.jpg", "JPG", 88);
    if (!blue || !orange) {
        std::fprintf(stderr, "cannot write the pictures into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
