/*
 * Reduces the per-task statuses to one icon look and tooltip, where any failed task outranks any
 * late one.
 */
#include "app/TrayState.h"

namespace {

bool LastCycleFailed(const TTaskStatus& s) {
    return s.Interrupted ||
           (s.Last && (s.Last->Outcome == TCycleOutcome::Failed || s.Last->Outcome == TCycleOutcome::Interrupted));
}

// Never ran, and nothing of it is overdue or left behind.
bool NotDueYet(const TTaskStatus& s) {
    return !s.Last && !s.Overdue() && s.UnsentArchives == 0 && !s.Interrupted;
}

} // namespace

TTrayState TrayStateOf(const std::vector<TTaskStatus>& statuses) {
    const TTaskStatus* newestFailure = nullptr;
    int late = 0;
    for (const TTaskStatus& s : statuses) {
        if (s.Healthy() || NotDueYet(s))
            continue;
        if (LastCycleFailed(s)) {
            // Interrupted without a record of its own has no time: it ranks oldest.
            const auto started = [](const TTaskStatus* t) { return t->Last ? t->Last->Started : TTimePoint {}; };
            // The comparison is strict, so among failures with equal start times the first in the
            // list is named. With A failed at 02:00 and B at 03:00, the tooltip names B.
            if (!newestFailure || started(&s) > started(newestFailure))
                newestFailure = &s;
        } else {
            ++late;
        }
    }
    TTrayState state;
    if (newestFailure) {
        state.Look = TTrayLook::Failed;
        state.ToolTip = "备份失败：" + newestFailure->Name;
        if (newestFailure->Last)
            state.ToolTip += " " + ShortLocalTime(newestFailure->Last->Started);
    } else if (late > 0) {
        state.Look = TTrayLook::Warning;
        state.ToolTip = std::to_string(late) + " 个任务未按时执行";
    }
    return state;
}
