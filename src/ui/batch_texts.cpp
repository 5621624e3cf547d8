/*
 * Turns a batch's guarded files, outcome and remaining time into text for dialogs and labels. Both
 * lists go through some_lines, which caps their length so that a large batch still fits in a
 * dialog. File names and places pass through shown_text before they are joined to other text.
 */
#include "ui/batch_texts.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ui/shown_text.h"

namespace zok {

namespace {

// Names listed in a dialog; the rest are counted.
constexpr std::size_t NAMES_SHOWN = 10;

// One line for each of the first NAMES_SHOWN items, and "ほか {k}件".
template <typename Item, typename Line>
QString some_lines(const std::vector<Item>& items, Line line) {
    QStringList lines;
    const std::size_t shown = std::min(items.size(), NAMES_SHOWN);
    for (std::size_t i = 0; i < shown; ++i) lines.append(line(items[i]));
    // With 13 items, ten lines are followed by "ほか 3件"; exactly ten items get no such line.
    if (items.size() > shown) lines.append(QStringLiteral("ほか %1件").arg(items.size() - shown));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString guarded_question(const std::vector<GuardedFile>& guarded) {
    const QString places = some_lines(guarded, [](const GuardedFile& file) {
        return shown_text(file.place) +
               (file.replaces ? QStringLiteral(" (上書き)") : QStringLiteral(" (隠し)"));
    });
    // The places go in last, so a "%1" inside a file name is not taken for a marker.
    return QStringLiteral(
               "既にあるファイルを上書きするか、隠しファイルとして保存されるファイルが"
               "%1個あります:\n\n%2\n\n"
               "はい: 上書き・作成する\nいいえ: これらを飛ばす\nキャンセル: ダウンロードしない")
        .arg(guarded.size())
        .arg(places);
}

QString skipped_line(const DownloadBatch::Outcome& outcome) {
    return outcome.skipped > 0 ? QStringLiteral("スキップ: %1\n").arg(outcome.skipped) : QString();
}

QString failed_lines(const DownloadBatch::Outcome& outcome) {
    if (outcome.failed.empty()) return {};
    return QStringLiteral("\n\n") +
           some_lines(outcome.failed, [](const DownloadBatch::FailedFile& file) {
               return shown_text(file.name) + QStringLiteral(": ") + shown_text(file.reason);
           });
}

QString minutes_and_seconds(double seconds) {
    // Rounded up before the split, so 59.2 seconds becomes 60 and then "1:00"; rounding the
    // remainder alone could give "0:60".
    const auto whole = static_cast<long long>(std::ceil(seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace zok
