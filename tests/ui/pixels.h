#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QWidget>

namespace zok::test {

// The colour a user sees at `point` of `widget`, as rendered now.
inline QColor pixel_at(QWidget& widget, QPoint point) {
    return widget.grab().toImage().pixelColor(point);
}

}  // namespace zok::test
