// Draws the program's icon at the sizes of the hicolor icon theme:
//   kestrow_app_icons ICON.svg OUTPUT_FOLDER
// writes OUTPUT_FOLDER/<N>x<N>/apps/kestrow.png for each size. The build runs
// it, so the PNG icons always match the vector one.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ICON.svg OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    QSvgRenderer icon(QString::fromLocal8Bit(argv[1]));
    if (!icon.isValid()) {
        std::fprintf(stderr, "%s: not an SVG drawing\n", argv[1]);
        return 1;
    }
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        icon.render(&painter);
        painter.end();
        const QString folder = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(side);
        if (!QDir().mkpath(folder) || !image.save(folder + "/kestrow.png", "PNG")) {
            std::fprintf(stderr, "cannot write %s/kestrow.png\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
