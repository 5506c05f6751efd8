/*
 * Turns the run history's records and the task table into what quorvelctl status and history
 * print: per task the last cycle, the next run time, run times in the overdue window that left no
 * record, and old unsent archives. SchedulesOf reads each task's run times and how long its cycle
 * may take, ComputeStatus matches records to those schedules by task name, and StatusLines,
 * StatusExitCode and PrometheusText only read the statuses it returns. HistoryLines renders
 * records one per line. Column widths count code points in the wide ranges as two terminal cells
 * so that columns line up.
 */
#include "pipeline/RunStatus.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "mail/OAuthTokenSource.h"
#include "pipeline/UnsentArchives.h"
#include "platform/AnsiString.h"
#include "tasks/TaskRecord.h"

namespace {

// Code points of a UTF-8 text; a byte that starts no valid sequence counts alone.
std::vector<char32_t> CodePoints(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte picks the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4.
        // Continuation bytes are not checked, so a broken sequence still yields one code point.
        int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text counts only its lead byte, so reading never
        // runs past the end.
        if (i + length > s.size()) length = 1;
        // The mask keeps the lead byte's payload bits; for "é" (C3 A9) the length is 2, the mask
        // 0x1F gives 0x03, and the loop below makes (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

bool IsWide(char32_t cp) {
    // Code points in these ranges count two columns in DisplayWidth; every other code point counts
    // one, combining marks included.
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Lays rows of cells out in columns two blanks apart; the last cell of a row
// is not padded, so no line ends in blanks.
std::vector<std::string> Aligned(const std::vector<std::vector<std::string>>& rows) {
    // One width per column index, the widest cell in that column over all rows; rows may have
    // different numbers of cells.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::size_t last = row.size();
        while (last > 0 && row[last - 1].empty()) --last;
        std::string line;
        for (std::size_t i = 0; i < last; ++i) {
            line += row[i];
            // Pads to the column width plus two; with widths[0] = 5 and the cell "ab" (width 2), 3
            // + 2 = 5 blanks follow it.
            if (i + 1 < last) line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string LabelValue(std::string_view value) {
    // Escapes backslash, double quote and line feed, the three characters the Prometheus text
    // format escapes inside a label value.
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

long long UnixSeconds(TTimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The error of a cycle whose mail failed at the OAuth login, which only a
// person can mend; null when there is none.
const std::string* OAuthLoginError(const TRunRecord& r) {
    // Only failed cycles qualify. Errors are searched before the notice error, and the pointer
    // refers into `r`, so it is valid only while that record lives.
    if (r.Outcome != TCycleOutcome::Failed) return nullptr;
    for (const std::string& e : r.Errors)
        if (IsOAuthLoginFailure(e)) return &e;
    return IsOAuthLoginFailure(r.NoticeError) ? &r.NoticeError : nullptr;
}

std::string OutcomeText(const TRunRecord& r) {
    std::string text = OutcomeName(r.Outcome);
    // The step is named only for failed or interrupted cycles, e.g. "failed (mail: OAuth login)"
    // or "interrupted (archive)"; a running cycle shows just "running".
    const bool stepped = r.Outcome == TCycleOutcome::Failed || r.Outcome == TCycleOutcome::Interrupted;
    if (stepped && r.Step != TCycleStep::None)
        text += std::string(" (") + StepName(r.Step) + (OAuthLoginError(r) ? ": OAuth login" : "") + ")";
    return text;
}

// The copy in the bucket: "uploaded", "upload failed", or "-" without one.
std::string UploadText(const TRunRecord& r) {
    if (r.Upload.empty()) return "-";
    // Any upload value other than "uploaded" gets a prefix, so "failed" shows as "upload failed".
    return r.Upload == "uploaded" ? "uploaded" : "upload " + r.Upload;
}

// Local midnight of the day of `t`, moved by `days`.
TTimePoint AtLocalTime(TTimePoint t, int days, int hour, int minute) {
    // Moves by days from noon of the day, not from `t`, so a 23- or 25-hour day still lands on the
    // intended calendar day; the wanted hour and minute are then set on that day.
    TLocalDateTime local = ToLocal(t);
    local.Hour = 12; // noon never falls into a daylight-saving jump
    local.Minute = local.Second = local.Millisecond = 0;
    TLocalDateTime moved = ToLocal(FromLocal(local) + std::chrono::hours(24 * days));
    moved.Hour = hour;
    moved.Minute = minute;
    moved.Second = moved.Millisecond = 0;
    return FromLocal(moved);
}

} // namespace

std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t width = 0;
    for (char32_t cp : CodePoints(utf8)) width += IsWide(cp) ? 2 : 1;
    return width;
}

std::string ShortLocalTime(TTimePoint t) {
    const TLocalDateTime local = ToLocal(t);
    char buffer[32];
    // Gives "YYYY-MM-DD HH:MM", 16 characters; the modulo keeps each field within the buffer.
    // StatusLines cuts the time of day out at offset 11.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", local.Year % 10000, local.Month % 100,
                  local.Day % 100, local.Hour % 100, local.Minute % 100);
    return buffer;
}

std::vector<TTaskSchedule> SchedulesOf(TTaskTable& tasks) {
    std::vector<TTaskSchedule> out;
    auto valid = [](int hour, int minute) { return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59; };
    // Moves the table's own cursor through every task, so the table's position changes.
    for (tasks.GoFirst(); !tasks.IsPastEnd(); tasks.GoNext()) {
        const TTaskRecord task = ReadTaskRecord(tasks);
        TTaskSchedule s;
        s.Name = AnsiToUtf8Lenient(task.TaskName);
        // An hour or minute out of range gives no run time, so such a task has no next run and can
        // never be overdue.
        if (valid(task.RunHour, task.RunMinute)) s.RunTimes.push_back({task.RunHour, task.RunMinute});
        if (task.Bak2Enabled) {
            // The second run time is compared only with the first valid one; a second time equal
            // to it would report every missed run twice, so it is dropped.
            const bool same = !s.RunTimes.empty() && s.RunTimes[0].Hour == task.RunHour2 &&
                              s.RunTimes[0].Minute == task.RunMinute2;
            if (valid(task.RunHour2, task.RunMinute2) && !same) s.RunTimes.push_back({task.RunHour2, task.RunMinute2});
        }
        // Negative archive times count as 0 and the send delay as at least 30 seconds; archive 120
        // and send 10 give 150 seconds plus RecordMargin.
        const long long rar = std::max(0, task.RarTimeAfter);
        const long long send = std::max(30, task.SendTimeAfter);
        s.CycleAllowance = std::chrono::seconds(rar + send) + RecordMargin;
        out.push_back(std::move(s));
    }
    return out;
}

bool TTaskStatus::Healthy() const {
    // A task with no record is unhealthy; a cycle still running counts as healthy.
    return Last && Last->Outcome != TCycleOutcome::Failed && Last->Outcome != TCycleOutcome::Interrupted &&
           !Interrupted && UnsentArchives == 0 && !Overdue();
}

std::vector<TTaskStatus> ComputeStatus(const std::vector<TTaskSchedule>& schedules,
                                       const std::vector<TRunRecord>& records, TTimePoint now,
                                       const std::string& archiveFolder) {
    // A killed cycle's archive is its own once its archiver has ended.
    std::vector<TRunRecord> claimed;
    // Claiming works on a copy, so `records` stays as read; the claimed copy is used only to count
    // unsent archives.
    if (!archiveFolder.empty()) {
        claimed = records;
        ClaimInterruptedArchives(claimed, archiveFolder);
    }
    const std::vector<TRunRecord>& known = archiveFolder.empty() ? records : claimed;
    std::vector<TTaskStatus> out;
    for (const TTaskSchedule& schedule : schedules) {
        TTaskStatus status;
        status.Name = schedule.Name;
        std::set<TTimePoint> recorded;
        // Records come oldest first, so Last ends as the task's latest line. Planned times are
        // floored to the minute so they match the whole-minute times AtLocalTime builds; records
        // without one (quorvelctl run) cover no run time.
        for (const TRunRecord& r : records) {
            if (r.TaskName != schedule.Name) continue;
            status.Last = r;
            if (r.Planned) recorded.insert(std::chrono::floor<std::chrono::minutes>(*r.Planned));
        }
        std::set<TTimePoint> missed;
        for (const TTaskSchedule::TRunTime& run : schedule.RunTimes) {
            // Yesterday, today and tomorrow at each run time: tomorrow gives a next run once
            // today's time has passed, and yesterday covers the overdue window reaching back past
            // midnight.
            for (int days = -1; days <= 1; ++days) {
                const TTimePoint at = AtLocalTime(now, days, run.Hour, run.Minute);
                if (at > now && (!status.NextRun || at < *status.NextRun)) status.NextRun = at;
                // A run time is missed once its cycle allowance has passed with no record planned
                // for it; with 02:00 and a 35-minute allowance, at 02:20 it is not yet missed, at
                // 02:40 it is.
                const bool inWindow = at > now - OverdueWindow && at + schedule.CycleAllowance <= now;
                if (inWindow && !recorded.count(at)) missed.insert(at);
            }
        }
        status.MissedRuns.assign(missed.begin(), missed.end());
        status.Interrupted = status.Last && status.Last->Outcome == TCycleOutcome::Interrupted;
        // Only archives made at least UnsentAge ago count, so a cycle still sending does not raise
        // UNSENT.
        for (const TUnsentArchive& unsent : UnsentArchives(known, schedule.Name, archiveFolder))
            if (unsent.Made <= now - UnsentAge) ++status.UnsentArchives;
        out.push_back(std::move(status));
    }
    return out;
}

int StatusExitCode(const std::vector<TTaskStatus>& statuses) {
    // No tasks at all counts as unhealthy.
    if (statuses.empty()) return 1;
    return std::all_of(statuses.begin(), statuses.end(), [](const TTaskStatus& s) { return s.Healthy(); }) ? 0 : 1;
}

std::vector<std::string> StatusLines(const std::vector<TTaskStatus>& statuses, const TCycleOptions& options) {
    // Without a bucket the lines stay as they were; with one, every line gets the column.
    const bool uploads = std::any_of(statuses.begin(), statuses.end(),
                                     [](const TTaskStatus& s) { return s.Last && !s.Last->Upload.empty(); });
    // The same for the restore test: a column only once a last cycle ran one.
    const bool restoreTests = std::any_of(statuses.begin(), statuses.end(),
                                          [](const TTaskStatus& s) { return s.Last && !s.Last->RestoreTest.empty(); });
    std::vector<std::vector<std::string>> rows;
    for (const TTaskStatus& s : statuses) {
        // Columns: name, outcome, end time, then the optional upload and restore-test columns, the
        // next run, and the flags.
        std::vector<std::string> row {s.Name};
        if (s.Last) {
            row.push_back(OutcomeText(*s.Last));
            row.push_back(ShortLocalTime(s.Last->Ended));
        } else {
            row.push_back("never");
            row.push_back("-");
        }
        if (uploads) row.push_back(s.Last ? UploadText(*s.Last) : "-");
        if (restoreTests)
            row.push_back(s.Last && !s.Last->RestoreTest.empty() ? "restore test " + s.Last->RestoreTest : "-");
        row.push_back(s.NextRun ? "next " + ShortLocalTime(*s.NextRun) : "next -");
        std::string overdue;
        if (s.Overdue()) {
            overdue = "OVERDUE (";
            // Each missed run shows only its "HH:MM", the text from offset 11 of ShortLocalTime.
            for (std::size_t i = 0; i < s.MissedRuns.size(); ++i)
                overdue += (i ? ", " : "") + ShortLocalTime(s.MissedRuns[i]).substr(11);
            overdue += ")";
        }
        if (s.UnsentArchives > 0)
            overdue += (overdue.empty() ? "" : "  ") + ("UNSENT " + std::to_string(s.UnsentArchives));
        // The flags cell is often empty; Aligned then drops it so the line ends without blanks.
        row.push_back(overdue);
        rows.push_back(std::move(row));
    }
    // The OAuth lines follow the table unaligned, one for each task whose last cycle failed at the
    // login.
    std::vector<std::string> lines = Aligned(rows);
    for (const TTaskStatus& s : statuses)
        if (const std::string* error = s.Last ? OAuthLoginError(*s.Last) : nullptr)
            lines.push_back(s.Name + ": the mail server's OAuth login needs a person: " + *error);
    // The settings line is always the last; the next three settings are added to it only when one
    // of them is on.
    lines.push_back(std::string("backup checksum ") + (options.BackupChecksum ? "on" : "off") + ", verify " +
                    (options.BackupVerify ? "on" : "off") + ", failure notices " +
                    (options.NotifyOnFailure ? "on" : "off"));
    if (options.BackupCopyOnly || options.BackupCompression || options.BackupRestoreTest)
        lines.back() += std::string(", copy-only ") + (options.BackupCopyOnly ? "on" : "off") + ", compression " +
                        (options.BackupCompression ? "on" : "off") + ", restore test " +
                        (options.BackupRestoreTest ? "on" : "off");
    return lines;
}

std::string PrometheusText(const std::vector<TTaskStatus>& statuses, const TCycleOptions& options) {
    // A name that repeats in the table shares its records: one sample each.
    std::vector<const TTaskStatus*> unique;
    std::set<std::string> seen;
    // The first status of each name is kept; later ones with that name are dropped.
    for (const TTaskStatus& s : statuses)
        if (seen.insert(s.Name).second) unique.push_back(&s);

    std::string out;
    // HELP and TYPE are written for every family, even when no task gives a value; an empty
    // optional leaves that task's sample out.
    auto family = [&](const char* name, const char* help, auto&& value) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " gauge\n";
        for (const TTaskStatus* s : unique) {
            const std::optional<long long> v = value(*s);
            if (v) out += std::string(name) + "{task=\"" + LabelValue(s->Name) + "\"} " + std::to_string(*v) + "\n";
        }
    };
    family("quorvel_last_run_timestamp_seconds", "End of the task's last backup cycle, in seconds since 1970.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               if (!s.Last) return std::nullopt;
               return UnixSeconds(s.Last->Ended);
           });
    family("quorvel_last_run_success",
           "1 when the task's last cycle ended sent or not-mailed (or is still running), else 0.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               // Never empty: a task with no record gets 0, a running cycle 1.
               return s.Last && s.Last->Outcome != TCycleOutcome::Failed &&
                              s.Last->Outcome != TCycleOutcome::Interrupted
                          ? 1
                          : 0;
           });
    family("quorvel_last_archive_bytes", "Bytes of the archives of the task's last cycle.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               if (!s.Last) return std::nullopt;
               return static_cast<long long>(s.Last->ArchiveBytes);
           });
    // Only for a task whose last cycle tried the bucket: a task without one
    // has no upload to fail, and a value kept from an older cycle would be stale.
    family("quorvel_last_upload_success",
           "1 when the task's last cycle stored its archive in the bucket, 0 when the upload failed.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               if (!s.Last || s.Last->Upload.empty()) return std::nullopt;
               return s.Last->Upload == "uploaded" ? 1 : 0;
           });
    family("quorvel_last_upload_bytes", "Bytes of the archives the task's last cycle stored in the bucket.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               if (!s.Last || s.Last->Upload.empty()) return std::nullopt;
               return static_cast<long long>(s.Last->UploadBytes);
           });
    // Only for a task whose last cycle ran the restore test.
    family("quorvel_last_restore_test_success",
           "1 when the task's last cycle restored and checked its backups, 0 when that failed.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               if (!s.Last || s.Last->RestoreTest.empty()) return std::nullopt;
               return s.Last->RestoreTest == "passed" ? 1 : 0;
           });
    // Every task gets this sample, 0 when it has no missed run.
    family("quorvel_overdue", "1 when a run time of the last 24 hours left no record, else 0.",
           [](const TTaskStatus& s) -> std::optional<long long> { return s.Overdue() ? 1 : 0; });
    family("quorvel_unsent_archives",
           "Archives of the task that were not sent (mail or bucket) and are older than 24 hours.",
           [](const TTaskStatus& s) -> std::optional<long long> { return s.UnsentArchives; });
    family("quorvel_next_run_timestamp_seconds", "The task's next run time, in seconds since 1970.",
           [](const TTaskStatus& s) -> std::optional<long long> {
               if (!s.NextRun) return std::nullopt;
               return UnixSeconds(*s.NextRun);
           });
    // Gauges without a task label, from the settings alone.
    auto single = [&](const char* name, const char* help, bool value) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " gauge\n";
        out += std::string(name) + " " + (value ? "1" : "0") + "\n";
    };
    single("quorvel_backup_checksum_enabled", "1 when backups are written WITH CHECKSUM.", options.BackupChecksum);
    single("quorvel_backup_verify_enabled", "1 when each backup is checked by RESTORE VERIFYONLY.", options.BackupVerify);
    return out;
}

std::vector<std::string> HistoryLines(const std::vector<TRunRecord>& records) {
    // The column of the bucket only when a record has an upload: without a
    // bucket the lines stay as they were.
    const bool uploads =
        std::any_of(records.begin(), records.end(), [](const TRunRecord& r) { return !r.Upload.empty(); });
    std::vector<std::string> heading {"STARTED", "TASK", "BY", "OUTCOME", "ARCHIVE", "BYTES", "PARTS", "ERRORS"};
    // UPLOAD goes before the last column, ERRORS.
    if (uploads) heading.insert(heading.end() - 1, "UPLOAD");
    std::vector<std::vector<std::string>> rows {heading};
    for (const TRunRecord& r : records) {
        const TLocalDateTime started = ToLocal(r.Started);
        char when[32];
        // Unlike ShortLocalTime this keeps the seconds, since cycles started within one minute
        // must stay apart.
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", started.Year % 10000, started.Month % 100,
                      started.Day % 100, started.Hour % 100, started.Minute % 100, started.Second % 100);
        std::string errors;
        // Errors, the notice error and the removed unsent archives share one cell, joined by "; ".
        for (const std::string& e : r.Errors) errors += (errors.empty() ? "" : "; ") + e;
        if (!r.NoticeError.empty()) errors += (errors.empty() ? "" : "; ") + ("notice not sent: " + r.NoticeError);
        for (const std::string& name : r.RemovedUnsent)
            errors += (errors.empty() ? "" : "; ") + ("unsent archive removed: " + name);
        // One record, one line: a line end inside an error text would look like a record of its own.
        std::replace(errors.begin(), errors.end(), '\n', ' ');
        std::replace(errors.begin(), errors.end(), '\r', ' ');
        std::vector<std::string> row {when, r.TaskName, OriginName(r.Origin), OutcomeText(r),
                                      r.Archive.empty() ? "-" : r.Archive, std::to_string(r.ArchiveBytes),
                                      std::to_string(r.Parts)};
        // The object's address when stored (SHA-256 and bytes are in --json).
        if (uploads) row.push_back(r.Upload == "uploaded" && !r.UploadUri.empty() ? r.UploadUri : UploadText(r));
        row.push_back(errors);
        rows.push_back(std::move(row));
    }
    return Aligned(rows);
}
