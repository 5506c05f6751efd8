#pragma once
// How the notification-area icon looks after the last nights: decided from
// the task status that quorvelctl status reports (RunStatus), so the desktop
// and a monitoring system never disagree about what is healthy.
#include <string>
#include <vector>

#include "pipeline/RunStatus.h"

enum class TTrayLook {
    Normal,  // every task healthy (or not due yet)
    Warning, // a run time without its record, an archive left unsent
    Failed,  // the last cycle of some task failed (or died half-way)
};

struct TTrayState {
    TTrayLook Look = TTrayLook::Normal;
    // The worst case, UTF-8: "备份失败：<task> <yyyy-MM-dd hh:mm>" or
    // "<n> 个任务未按时执行"; empty when normal.
    std::string ToolTip;
    bool operator==(const TTrayState&) const = default;
};

// The look for the statuses of all tasks. A task that is not Healthy() is
// failed when its last cycle failed or was interrupted, and a warning
// otherwise, except a task that has never run and has nothing due yet (a task
// added today): it has not missed anything. Of several failed tasks the
// tooltip names the one that failed last.
TTrayState TrayStateOf(const std::vector<TTaskStatus>& statuses);
