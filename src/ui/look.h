#pragma once

#include <QFont>
#include <QMargins>
#include <QString>
#include <optional>

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QVBoxLayout;
class QWidget;

namespace zok {
class Win98Button;
}

// The colours, fonts and form elements of the window, shared by both tabs.
namespace zok::look {

inline constexpr auto BG_COLOR = "#E8E8E8";
inline constexpr auto PANEL_COLOR = "#F5F5F5";
inline constexpr auto TEXT_COLOR = "#000000";
inline constexpr auto TITLE_BG = "#003366";
inline constexpr auto TITLE_FG = "#FFFFFF";
inline constexpr auto STATUS_GREY = "#D0D0D0";
// The groove of a labelled frame and the edge of a tab.
inline constexpr auto FRAME_EDGE = "#A0A0A0";
inline constexpr auto HINT_COLOR = "#666666";

// Entries, lists and the log: black text on white in a black border.
inline constexpr auto FIELD_BG = "#FFFFFF";
inline constexpr auto FIELD_BORDER = "#000000";

// The coloured buttons, white text on their colour; the selected row of a
// list is blue like them.
inline constexpr auto BLUE = "#2196F3";
inline constexpr auto GREEN = "#4CAF50";
inline constexpr auto ORANGE = "#FF9800";
inline constexpr auto RED = "#F44336";
inline constexpr auto ON_COLOUR_TEXT = "#FFFFFF";

// The server's addresses stand out from the form, navy on lemon.
inline constexpr auto ADDRESS_BG = "#FFFACD";
inline constexpr auto ADDRESS_FG = "#000080";

inline constexpr auto FONT_FAMILY = "MS UI Gothic";

// The width of the narrow buttons, in characters.
inline constexpr int BUTTON_CHARACTERS = 8;
// A row of a form keeps apart from the next by its own margins, 8 pixels
// above and below adding up between two rows.
inline constexpr QMargins FORM_ROW_MARGINS{10, 8, 10, 8};

// "MS UI Gothic" in `points`; where that family is missing, the installed
// Japanese font stands in for it so that the texts show as glyphs.
QFont ui_font(int points, bool bold = false);

// Style-sheet border declarations for a 3-D edge shaded from `background`
// the way a classic raised or sunken border is: light above and left when
// raised, dark there when sunken.
QString bevel_border(const QString& background, int width, bool raised);

// A style sheet that gives widgets of `type` ("QLabel") their text colour
// and background.
QString text_style(const char* type, const char* color, const char* background);
// The style sheet of a field of `type` ("QLineEdit"): black text on white in
// a 1-pixel black border.
QString field_style(const char* type);

// Form elements. A labelled frame's contents go into a layout the caller sets.
QGroupBox* labelled_frame(const QString& title, QWidget* parent);
QLabel* field_label(const QString& text, QWidget* parent);
// A field label beside `entry` that also names it for assistive technology
// (Qt would name it after the surrounding frame otherwise).
QLabel* label_for(const QString& text, QWidget* entry);
QLineEdit* entry(QWidget* parent);
// An entry that shows "*" for each character typed.
QLineEdit* masked_entry(QWidget* parent);
// Makes the entry wide enough for `digits` digits inside its border and
// text margins, and `extra_pixels` more.
void set_width_in_digits(QLineEdit* entry, int digits, int extra_pixels = 0);
QCheckBox* check_button(const QString& text, QWidget* parent);
// One row selectable unless the caller changes the selection mode.
QListWidget* list(QWidget* parent);
// A push button in `background` with white text; `width` in characters, or
// its natural width.
Win98Button* coloured_button(const QString& text, const char* background, QWidget* parent,
                             std::optional<int> width = std::nullopt);

// A row of widgets side by side, with no spacing but what the caller adds.
QHBoxLayout* form_row(const QMargins& margins = FORM_ROW_MARGINS);
// The column of a frame whose rows bring their own margins.
QVBoxLayout* form_rows(QWidget* frame);

// Makes `tab` a tab panel: `PANEL_COLOR` behind it, 15 pixels of margin and
// 10 between the parts stacked in the returned column. The window stays free
// to shrink below what the panel asks for; the parts then give way.
QVBoxLayout* tab_panel(QWidget* tab, const QString& name);

}  // namespace zok::look
