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

// Whether `colour` shows anywhere in `widget` as rendered now.
inline bool has_pixel(QWidget& widget, const QColor& colour) {
    const QImage image = widget.grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace zok::test
