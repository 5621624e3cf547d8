#pragma once

#include <QFont>
#include <QPushButton>
#include <QString>
#include <optional>

class QEnterEvent;
class QEvent;
class QMouseEvent;

namespace zok {

enum class Relief { raised, sunken };

// What a caller may choose for a Win98Button; every field left empty keeps
// the button's default. The braces let callers name only what they change.
struct Win98ButtonOptions {
    std::optional<QString> text{};
    std::optional<QString> background{};         // "#C0C0C0"
    std::optional<QString> foreground{};         // "#000000"
    std::optional<int> width{};                  // in characters; natural width when empty
    std::optional<QString> active_background{};  // "#E0E0E0", while held down
    std::optional<QString> active_foreground{};  // "#000000"
    std::optional<QFont> font{};                 // "MS UI Gothic" 9 bold
    std::optional<Relief> relief{};              // raised
    std::optional<int> border_width{};           // 2 pixels
    std::optional<Qt::CursorShape> cursor{};     // pointing hand
    std::optional<int> padding_x{};              // 15 pixels left and right
    std::optional<int> padding_y{};              // 8 pixels above and below
};

// The raised grey push button of both tabs. It lights up under the pointer
// and sinks while the left button holds it, and does neither while disabled.
// Its look is a style sheet made again from its state (enabled, under the
// pointer, held) at every change of any of them, so what shows is the state:
// a button disabled under the pointer shows its own colour, and one enabled
// again shows the colour of where the pointer is.
class Win98Button : public QPushButton {
    Q_OBJECT

  public:
    explicit Win98Button(QWidget* parent, const Win98ButtonOptions& options = {});

    // The background it was built with, shown unless it is lit.
    const QString& default_bg() const { return default_bg_; }
    // The background and border it shows now.
    QString background() const;
    Relief relief() const;

    void on_enter();
    void on_leave();
    void on_press();
    void on_release();

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Draws the dotted focus ring inside the bevel, as Windows 98 did: the
    // style sheet draws none.
    void paintEvent(QPaintEvent* event) override;

  private:
    void apply_look();

    QString default_bg_;
    QString foreground_;
    QString active_background_;
    QString active_foreground_;
    Relief default_relief_;
    int border_width_;
    int padding_x_;
    int padding_y_;
    // Followed while disabled too, so that enabling shows where the pointer is.
    bool hovered_ = false;
    bool held_ = false;
};

}  // namespace zok
