/*
 * Makes the styled widgets, layouts and style-sheet strings that the tabs are put together from.
 * The small helpers carry the larger ones: label_for builds on field_label, masked_entry on entry,
 * and their fonts come from ui_font, which sets up the fallback family first. Widgets are made
 * under the parent the caller passes, and Qt's parent then owns them; a row from form_row has no
 * owner until the caller adds it to another layout.
 */
#include "ui/look.h"

#include <QCheckBox>
#include <QColor>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "ui/win98_button.h"

namespace zok::look {

namespace {

// An entry's 1-pixel border and the 2 pixels of margin inside it, each side.
constexpr int ENTRY_BORDER = 1;
constexpr int ENTRY_TEXT_MARGIN = 2;

// The static's initializer runs on the first call and not again, so later fonts do not append the
// same substitute to Qt's list once more.
void install_font_fallback() {
    static const bool installed = [] {
        QFont::insertSubstitution(FONT_FAMILY, "Noto Sans CJK JP");
        return true;
    }();
    static_cast<void>(installed);
}

}  // namespace

QFont ui_font(int points, bool bold) {
    install_font_fallback();
    QFont font(FONT_FAMILY, points);
    font.setBold(bold);
    return font;
}

// Style sheets list border colours as top, right, bottom, left, so "%2 %3 %3 %2" puts the first
// shade above and left and the second right and below. From "#E8E8E8" (232 per channel) the light
// shade is capped at white, and the dark one is about 232 / 1.67 = 139.
QString bevel_border(const QString& background, int width, bool raised) {
    const QColor base(background);
    const QString light = base.lighter(140).name(QColor::HexRgb).toUpper();
    const QString dark = base.darker(167).name(QColor::HexRgb).toUpper();
    return QStringLiteral("border-style: solid; border-width: %1px; border-color: %2 %3 %3 %2;")
        .arg(width)
        .arg(raised ? light : dark, raised ? dark : light);
}

QString text_style(const char* type, const char* color, const char* background) {
    return QStringLiteral("%1 { color: %2; background-color: %3; }").arg(type, color, background);
}

// A type selector also matches subclasses, so "QPlainTextEdit" styles the server tab's LogText
// too.
QString field_style(const char* type) {
    return QStringLiteral("%1 { border: 1px solid %2; color: %3; background-color: %4; }")
        .arg(type, FIELD_BORDER, TEXT_COLOR, FIELD_BG);
}

QGroupBox* labelled_frame(const QString& title, QWidget* parent) {
    auto* frame = new QGroupBox(title, parent);
    frame->setFont(ui_font(10, true));
    // The top margin leaves room above the border, and the title is placed in that margin.
    frame->setStyleSheet(
        QStringLiteral(
            "QGroupBox { background-color: %1; border: 1px groove %3; margin-top: 1.2em; }"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
            " left: 8px; padding: 0 2px; color: %2; background-color: %1; }")
            .arg(PANEL_COLOR, TEXT_COLOR, FRAME_EDGE));
    return frame;
}

QLabel* field_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui_font(9, true));
    label->setStyleSheet(text_style("QLabel", TEXT_COLOR, PANEL_COLOR));
    // Rows from form_row have no spacing, so this right margin is what parts the label from its
    // field.
    label->setContentsMargins(0, 0, 10, 0);
    return label;
}

QLabel* label_for(const QString& text, QWidget* entry) {
    QLabel* label = field_label(text, entry->parentWidget());
    label->setBuddy(entry);
    return label;
}

QLineEdit* entry(QWidget* parent) {
    auto* line = new QLineEdit(parent);
    line->setFont(ui_font(9));
    line->setStyleSheet(field_style("QLineEdit"));
    return line;
}

QLineEdit* masked_entry(QWidget* parent) {
    QLineEdit* line = entry(parent);
    line->setEchoMode(QLineEdit::Password);
    // setStyleSheet replaces the whole sheet, so the new rule is added to the one entry() set; 42
    // is the character code of "*".
    line->setStyleSheet(line->styleSheet() +
                        QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    return line;
}

void set_width_in_digits(QLineEdit* entry, int digits, int extra_pixels) {
    // Measured in the entry's present font, so the font has to be set before this call. With
    // digits 6 pixels wide, 15 digits and 2 extra pixels give 90 + 2 * (1 + 2) + 2 = 98.
    const int digit = QFontMetrics(entry->font()).horizontalAdvance(QLatin1Char('0'));
    entry->setFixedWidth(digit * digits + 2 * (ENTRY_BORDER + ENTRY_TEXT_MARGIN) + extra_pixels);
}

QCheckBox* check_button(const QString& text, QWidget* parent) {
    auto* check = new QCheckBox(text, parent);
    check->setFont(ui_font(9));
    check->setStyleSheet(text_style("QCheckBox", TEXT_COLOR, PANEL_COLOR));
    return check;
}

QListWidget* list(QWidget* parent) {
    auto* rows = new QListWidget(parent);
    rows->setFont(ui_font(9));
    rows->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rows->setSelectionMode(QAbstractItemView::SingleSelection);
    // Without the focus frame, whose shading would tint the selected row.
    rows->setStyleSheet(field_style("QListWidget") + QStringLiteral("QListWidget { outline: 0; }") +
                        text_style("QListWidget::item:selected", ON_COLOUR_TEXT, BLUE));
    return rows;
}

Win98Button* coloured_button(const QString& text, const char* background, QWidget* parent,
                             std::optional<int> width) {
    return new Win98Button(parent, {.text = text,
                                    .background = QString::fromLatin1(background),
                                    .foreground = QString::fromLatin1(ON_COLOUR_TEXT),
                                    .width = width});
}

QHBoxLayout* form_row(const QMargins& margins) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(margins);
    row->setSpacing(0);
    return row;
}

QVBoxLayout* form_rows(QWidget* frame) {
    // Giving the frame to the constructor installs the layout on it, so the frame must not have a
    // layout yet.
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    return rows;
}

QVBoxLayout* tab_panel(QWidget* tab, const QString& name) {
    tab->setObjectName(name);
    // Without this attribute a QWidget subclass may not paint the background its style sheet asks
    // for.
    tab->setAttribute(Qt::WA_StyledBackground);
    // The name in the selector keeps the background to the tab itself instead of every widget
    // inside it, so `name` has to be usable as a style-sheet id.
    tab->setStyleSheet(
        QStringLiteral("QWidget#%1 { background-color: %2; }").arg(name, PANEL_COLOR));
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(10);
    return column;
}

}  // namespace zok::look
