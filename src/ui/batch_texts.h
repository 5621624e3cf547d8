#pragma once

#include <QString>
#include <vector>

#include "client/download_batch.h"
#include "client/guarded_files.h"

namespace zok {

// What the client tab says about a download batch.

// The question asked before a batch that holds guarded files: up to ten of
// their places, each with why it is guarded, "ほか {k}件" for the rest, and
// what each answer does.
QString guarded_question(const std::vector<GuardedFile>& guarded);

// "スキップ: {n}\n" when the batch skipped files, else nothing.
QString skipped_line(const DownloadBatch::Outcome& outcome);

// Below a batch's counts: up to ten failed names, each with its reason, and
// "ほか {k}件" for the rest.
QString failed_lines(const DownloadBatch::Outcome& outcome);

// "m:ss"
QString minutes_and_seconds(double seconds);

}  // namespace zok
