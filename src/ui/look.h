#pragma once

#include <QFont>
#include <QString>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QVBoxLayout;
class QWidget;

// The colours and fonts of the window and the form look both tabs share.
namespace zok::look {

inline constexpr auto bg_color = "#E8E8E8";
inline constexpr auto panel_color = "#F5F5F5";
inline constexpr auto text_color = "#000000";
inline constexpr auto title_bg = "#003366";
inline constexpr auto title_fg = "#FFFFFF";
inline constexpr auto status_grey = "#D0D0D0";

inline constexpr auto font_family = "MS UI Gothic";

// "MS UI Gothic" in `points`; where that family is missing, the installed
// Japanese font stands in for it so that the texts show as glyphs.
QFont ui_font(int points, bool bold = false);

// Style-sheet border declarations for a 3-D edge shaded from `background`
// the way a classic raised or sunken border is: light above and left when
// raised, dark there when sunken.
QString bevel_border(const QString& background, int width, bool raised);

// Form elements. A labelled frame's contents go into a layout the caller sets.
QGroupBox* labelled_frame(const QString& title, QWidget* parent);
QLabel* field_label(const QString& text, QWidget* parent);
QLineEdit* entry(QWidget* parent);
QCheckBox* check_button(const QString& text, QWidget* parent);
// One row selectable unless the caller changes the selection mode.
QListWidget* list(QWidget* parent);

// Makes `tab` a tab panel: `panel_color` behind it, 15 pixels of margin and
// 10 between the parts stacked in the returned column. The window stays free
// to shrink below what the panel asks for; the parts then give way.
QVBoxLayout* tab_panel(QWidget* tab, const QString& name);

}  // namespace zok::look
