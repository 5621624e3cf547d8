/*
 * Turns a failure into one line of advice by comparing its kind, and for an EXCEPTION its text as
 * well, against groups tested from top to bottom. The first group that matches returns its line; a
 * failure that fits no group falls through to an empty string.
 */
#include "ui/failure_advice.h"

#include <string_view>

#include "base/failure_kinds.h"

namespace zok {

QString failure_advice(const FailureReport& failure) {
    const std::string_view kind = failure.kind;
    // The text has to match to the letter: "unauthorized", or the same word inside a longer
    // message, gets past this test.
    if (kind == EXCEPTION && failure.text == "Unauthorized") {
        return QStringLiteral(
            "パスワードが違います。パスワードと「パスワード使用」を確認してください");
    }
    if (kind == EXCEPTION && failure.text == "IP Blocked") {
        return QStringLiteral(
            "パスワードを続けて間違えたため、IPブロックされています。サーバー側で解除してもらってく"
            "ださい");
    }
    if (kind == EXCEPTION && failure.text == "File not found") {
        return QStringLiteral(
            "サーバーにそのファイルがありません。もう一度接続して一覧を更新してください");
    }
    // These kinds share one advice because the user's remedy is the same for each: check the
    // address, the port and whether the server runs.
    if (kind == CONNECTION_REFUSED_ERROR || kind == TIMEOUT_ERROR || kind == CONNECTION_ERROR ||
        kind == CONNECTION_RESET_ERROR || kind == CONNECTION_ABORTED_ERROR ||
        kind == BROKEN_PIPE_ERROR) {
        return QStringLiteral(
            "このアドレスでZOKサーバーが応答しません。アドレスとポート、相手のサーバーが起動してい"
            "るかを確認してください");
    }
    if (kind == GAI_ERROR) {
        return QStringLiteral("アドレスが見つかりません。アドレスの綴りを確認してください");
    }
    if (kind == VALUE_ERROR || kind == TYPE_ERROR || kind == KEY_ERROR ||
        kind == JSON_DECODE_ERROR || kind == UNICODE_DECODE_ERROR || kind == RECURSION_ERROR) {
        return QStringLiteral(
            "サーバーの応答が読めません。相手がZOKサーバーか、ポートが正しいかを確認してください");
    }
    return {};
}

}  // namespace zok
