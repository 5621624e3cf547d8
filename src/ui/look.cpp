#include "ui/look.h"

#include <QCheckBox>
#include <QColor>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

namespace zok::look {

namespace {

void install_font_fallback() {
    static const bool installed = [] {
        QFont::insertSubstitution(font_family, "Noto Sans CJK JP");
        return true;
    }();
    static_cast<void>(installed);
}

}  // namespace

QFont ui_font(int points, bool bold) {
    install_font_fallback();
    QFont font(font_family, points);
    font.setBold(bold);
    return font;
}

QString bevel_border(const QString& background, int width, bool raised) {
    const QColor base(background);
    const QString light = base.lighter(140).name(QColor::HexRgb).toUpper();
    const QString dark = base.darker(167).name(QColor::HexRgb).toUpper();
    return QStringLiteral("border-style: solid; border-width: %1px; border-color: %2 %3 %3 %2;")
        .arg(width)
        .arg(raised ? light : dark, raised ? dark : light);
}

QGroupBox* labelled_frame(const QString& title, QWidget* parent) {
    auto* frame = new QGroupBox(title, parent);
    frame->setFont(ui_font(10, true));
    frame->setStyleSheet(
        QStringLiteral(
            "QGroupBox { background-color: %1; border: 1px groove #A0A0A0; margin-top: 1.2em; }"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
            " left: 8px; padding: 0 2px; color: %2; background-color: %1; }")
            .arg(panel_color, text_color));
    return frame;
}

QLabel* field_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(ui_font(9, true));
    label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background-color: %2; }").arg(text_color, panel_color));
    label->setContentsMargins(0, 0, 10, 0);
    return label;
}

QLineEdit* entry(QWidget* parent) {
    auto* line = new QLineEdit(parent);
    line->setFont(ui_font(9));
    line->setStyleSheet(QStringLiteral(
        "QLineEdit { border: 1px solid #000000; color: #000000; background-color: #FFFFFF; }"));
    return line;
}

QCheckBox* check_button(const QString& text, QWidget* parent) {
    auto* check = new QCheckBox(text, parent);
    check->setFont(ui_font(9));
    check->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background-color: %2; }")
                             .arg(text_color, panel_color));
    return check;
}

QListWidget* list(QWidget* parent) {
    auto* rows = new QListWidget(parent);
    rows->setFont(ui_font(9));
    rows->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rows->setSelectionMode(QAbstractItemView::SingleSelection);
    // Without the focus frame, whose shading would tint the selected row.
    rows->setStyleSheet(QStringLiteral(
        "QListWidget { border: 1px solid #000000; color: #000000; background-color: #FFFFFF;"
        " outline: 0; }"
        "QListWidget::item:selected { color: #FFFFFF; background-color: #2196F3; }"));
    return rows;
}

QVBoxLayout* tab_panel(QWidget* tab, const QString& name) {
    tab->setObjectName(name);
    tab->setAttribute(Qt::WA_StyledBackground);
    tab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    tab->setStyleSheet(
        QStringLiteral("QWidget#%1 { background-color: %2; }").arg(name, panel_color));
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(10);
    return column;
}

}  // namespace zok::look
