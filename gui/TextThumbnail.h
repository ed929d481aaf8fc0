// A file's picture for the import panel: its first lines drawn as text on a
// page, in a square of the asked size. The body of a private key is never
// drawn, only its BEGIN and END lines.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

namespace corvane::gui {

// The lines drawn for a file that begins with `head`: a private key's body
// becomes one placeholder line.
QStringList thumbnailLines(const QByteArray& head);

// A null image when the file cannot be read.
QImage textThumbnail(const QString& path, int side = 300);

}  // namespace corvane::gui
