#pragma once

#include <QString>

#include "base/failure.h"

namespace zok {

// One line in plain Japanese under a failed request's dialog: what the
// failure means and what to try. Empty for a failure it cannot say more of.
QString failure_advice(const FailureReport& failure);

}  // namespace zok
