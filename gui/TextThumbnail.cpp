/*
 * Renders a square thumbnail of a text file: thumbnailLines turns the first bytes into display
 * lines, hiding private-key bodies, and textThumbnail draws them on a bordered white page with a
 * bold file-name caption at its foot. Only the first 8 KiB are read, collection stops at about 40
 * lines, and drawing stops earlier once the page is full.
 */
#include "TextThumbnail.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPainter>

namespace corvane::gui {
namespace {

constexpr qint64 kMaxRead = 8 * 1024;  // enough for the lines that fit
constexpr int kMaxLines = 40;

bool isPrivateKeyBegin(const QString& line) {
    return line.startsWith("-----BEGIN ") && line.contains("PRIVATE KEY");
}

}  // namespace

QStringList thumbnailLines(const QByteArray& head) {
    QStringList out;
    bool inKey = false;
    // The bytes are read as Latin-1, so every byte maps to a character; each line is trimmed
    // before it is matched or kept.
    for (const QString& raw : QString::fromLatin1(head).split('\n')) {
        QString line = raw.trimmed();
        if (isPrivateKeyBegin(line)) {
            out << line << QStringLiteral("(private key hidden)");
            inKey = true;
        } else if (inKey) {
            if (line.startsWith("-----END ")) {
                out << line;
                inKey = false;
            }
        } else {
            out << line;
        }
        // Checked after each input line, so a BEGIN line that adds itself and the placeholder can
        // take the list one past 40.
        if (out.size() >= kMaxLines) break;
    }
    return out;
}

QImage textThumbnail(const QString& path, int side) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.read(kMaxRead);
    // A read error gives a null image just as a failed open does; an empty file still yields a
    // blank page.
    if (file.error() != QFileDevice::NoError) return {};

    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // With the default side of 300: margin 25, font 11 px, text inset 10, caption strip about 27
    // px high.
    const int margin = side / 12;
    const QRectF page(margin, 1, side - 2 * margin, side - 2);
    p.setPen(QColor(0xb0, 0xb0, 0xb0));
    p.setBrush(Qt::white);
    p.drawRect(page);

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qMax(6, side / 26));
    p.setFont(font);
    p.setPen(QColor(0x30, 0x30, 0x30));
    const QFontMetrics metrics(font);
    const QRectF text = page.adjusted(side / 30.0, side / 30.0, -side / 30.0, -side / 30.0);
    qreal y = text.top() + metrics.ascent();
    for (const QString& line : thumbnailLines(head)) {
        // Text stops a tenth of the side above the text area's bottom, leaving room for the
        // caption strip.
        if (y > text.bottom() - side / 10.0) break;
        p.drawText(QPointF(text.left(), y), metrics.elidedText(line, Qt::ElideRight, int(text.width())));
        y += metrics.lineSpacing();
    }

    // The file's name as a caption over the foot of the page.
    QFont caption = font;
    caption.setBold(true);
    p.setFont(caption);
    const QRectF foot(page.left(), page.bottom() - side / 11.0, page.width(), side / 11.0);
    p.fillRect(foot, QColor(0xee, 0xee, 0xee));
    p.drawText(foot, Qt::AlignCenter,
               QFontMetrics(caption).elidedText(QFileInfo(path).fileName(), Qt::ElideMiddle, int(foot.width())));
    return image;
}

}  // namespace corvane::gui
