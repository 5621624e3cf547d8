/*
 * Draws a push button whose colours and bevel follow three facts: enabled, under the pointer,
 * held. The Qt event handlers pass enter, leave and left-button events to the on_ methods, which
 * update hovered_ or held_ and then call apply_look(). That rebuilds the whole style sheet from
 * background() and relief(), which work the look out afresh from the flags and the colours fixed
 * at construction. The focus ring is painted separately, over what the base class drew.
 */
#include "ui/win98_button.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include "ui/look.h"

namespace zok {

namespace {

// The match is on exact text, case included: "#4CAF50" lights to "#00CC00", but "#4caf50" or a
// colour not listed falls through to "#D0D0D0".
QString hover_background(const QString& current) {
    if (current == "#00AA00" || current == "#4CAF50") {
        return QStringLiteral("#00CC00");
    }
    if (current == "#CC0000" || current == "#F44336") {
        return QStringLiteral("#FF0000");
    }
    if (current == "#000080" || current == "#2196F3") {
        return QStringLiteral("#0000AA");
    }
    if (current == "#FF9800") {
        return QStringLiteral("#FFB300");
    }
    return QStringLiteral("#D0D0D0");
}

}  // namespace

Win98Button::Win98Button(QWidget* parent, const Win98ButtonOptions& options)
    : QPushButton(options.text.value_or(QString()), parent),
      default_bg_(options.background.value_or(QStringLiteral("#C0C0C0"))),
      foreground_(options.foreground.value_or(QStringLiteral("#000000"))),
      active_background_(options.active_background.value_or(QStringLiteral("#E0E0E0"))),
      active_foreground_(options.active_foreground.value_or(QStringLiteral("#000000"))),
      default_relief_(options.relief.value_or(Relief::raised)),
      border_width_(options.border_width.value_or(2)),
      padding_x_(options.padding_x.value_or(15)),
      padding_y_(options.padding_y.value_or(8)) {
    // Must come before the width is measured, since font() supplies the metrics.
    setFont(options.font.value_or(look::ui_font(9, true)));
    setCursor(options.cursor.value_or(Qt::PointingHandCursor));
    if (options.width) {
        const int text_width =
            QFontMetrics(font()).horizontalAdvance(QLatin1Char('0')) * *options.width;
        // With 7-pixel digits, a width of 10 and default padding and border, this gives 70 + 2 *
        // (15 + 2) = 104. It is only a minimum, so layouts may go wider.
        setMinimumWidth(text_width + 2 * (padding_x_ + border_width_));
    }
    apply_look();
}

// The lit colour comes from the button's own colour, never from what it
// shows: a lit colour matches no row and would turn the button grey.
QString Win98Button::background() const {
    return isEnabled() && hovered_ ? hover_background(default_bg_) : default_bg_;
}

Relief Win98Button::relief() const {
    return isEnabled() && held_ ? Relief::sunken : default_relief_;
}

void Win98Button::on_enter() {
    hovered_ = true;
    apply_look();
}

void Win98Button::on_leave() {
    hovered_ = false;
    apply_look();
}

void Win98Button::on_press() {
    // Without this, a direct call while disabled would leave held_ set and the button would appear
    // sunken once enabled.
    if (!isEnabled()) {
        return;
    }
    held_ = true;
    apply_look();
}

void Win98Button::on_release() {
    held_ = false;
    apply_look();
}

void Win98Button::enterEvent(QEnterEvent* event) {
    on_enter();
    QPushButton::enterEvent(event);
}

void Win98Button::leaveEvent(QEvent* event) {
    on_leave();
    QPushButton::leaveEvent(event);
}

void Win98Button::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        on_press();
    }
    QPushButton::mousePressEvent(event);
}

void Win98Button::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Runs before the base class, which emits clicked(), so slots find the button already
        // raised.
        on_release();
    }
    QPushButton::mouseReleaseEvent(event);
}

void Win98Button::changeEvent(QEvent* event) {
    // setStyleSheet() in apply_look() itself triggers change events; reacting to those too would
    // recurse without end.
    if (event->type() == QEvent::EnabledChange) {
        // A disabled button gets no release; it is no longer held.
        if (!isEnabled()) {
            held_ = false;
        }
        apply_look();
    }
    QPushButton::changeEvent(event);
}

void Win98Button::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    QPainter painter(this);
    // isDown() matches the sheet's :pressed rule; held_ stays set when the pointer is dragged off.
    painter.setPen(QPen(QColor(isDown() ? active_foreground_ : foreground_), 1, Qt::DotLine));
    const int inset = border_width_ + 2;
    // A one-pixel outline covers one pixel more than the rectangle's size, hence the extra -1.
    painter.drawRect(rect().adjusted(inset, inset, -inset - 1, -inset - 1));
}

void Win98Button::apply_look() {
    const QString shown = background();
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; %3"
                                 " padding: %4px %5px; }"
                                 "QPushButton:pressed { background-color: %6; color: %7; }"
                                 "QPushButton:disabled { color: #A3A3A3; }")
                      .arg(shown, foreground_,
                           look::bevel_border(shown, border_width_, relief() == Relief::raised))
                      .arg(padding_y_)
                      .arg(padding_x_)
                      .arg(active_background_, active_foreground_));
}

}  // namespace zok
