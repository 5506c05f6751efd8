/*
 * Reads the run-history log and its rotated ".1" file piece by piece. For the file it follows, it
 * remembers the device, the inode and the offset just past the last whole line, so each Poll
 * returns only records appended since the last call. A rotation is followed across; a replaced or
 * shortened file falls back to a full reread flagged as Reset. THistoryRecords folds these changes
 * into one list keyed by cycle id, and marks running cycles whose runner is gone as interrupted.
 * The remaining functions turn records into the window's cell texts, detail lines, sizes,
 * durations and chart points.
 */
#include "app/HistoryFeed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pipeline/FailureNotice.h"
#include "pipeline/RunStatus.h"
#include "platform/AnsiString.h"

namespace {

// Owns one descriptor and closes it on every return path of ReadFile; copying is deleted so it is
// closed only once.
class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// An empty line counts as blank, since all_of over an empty range is true; a lone '\r' left by
// CRLF endings is skipped without raising skipped_.
bool Blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Joins with ", ": {"a", "b"} gives "a, b", and an empty list gives "", which OrDash shows as "-".
std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

} // namespace

// ---------------------------------------------------------------- reading

THistoryFeed::THistoryFeed(std::string path) : path_(std::move(path)) {}

bool THistoryFeed::ReadFile(const std::string& path, TMark& mark, bool sameFileOnly, TChange& change) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO; the S_ISREG check below then
    // rejects anything but a regular file.
    TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0)
        return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A different device or inode means the name now points at another file. With sameFileOnly the
    // caller gets false and its mark is untouched; otherwise the mark restarts at offset 0 of the
    // new file.
    if (mark.Valid && (st.st_dev != mark.Device || st.st_ino != mark.Inode)) {
        if (sameFileOnly)
            return false;
        mark = {};
    }
    if (!mark.Valid) {
        mark.Device = st.st_dev;
        mark.Inode = st.st_ino;
        mark.Offset = 0;
        mark.Valid = true;
    }
    // Never while an appender writes its line.
    while (::flock(fd.Get(), LOCK_SH) != 0 && errno == EINTR) {
    }
    // The size is taken again under the lock, because an appender may have finished a line between
    // the first fstat and the lock.
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Only the mark of the followed file updates tornTail_; reading ".1" into a local mark leaves
    // it as it is.
    const bool current = &mark == &current_;
    // Nothing past the mark means nothing new; the call still succeeds with no records.
    if (size <= mark.Offset) {
        if (current)
            tornTail_ = false;
        return true;
    }
    // Reads everything past the mark into one buffer; a short read stops the loop and the buffer
    // is trimmed to what arrived.
    std::string content(size - mark.Offset, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::pread(fd.Get(), content.data() + got, content.size() - got,
                                  static_cast<off_t>(mark.Offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    // Only text up to the last newline is used: for content "A\nB", lastEnd is 1, so "A" is
    // parsed, the offset advances by 2, and "B" waits for its line end with tornTail_ set.
    const std::size_t lastEnd = content.rfind('\n');
    if (current)
        tornTail_ = !content.empty() && lastEnd != content.size() - 1;
    // With no newline at all, the offset stays where it is, so the partial line is read again on
    // the next poll.
    if (lastEnd == std::string::npos)
        return true;
    const std::string_view whole = std::string_view(content).substr(0, lastEnd + 1);
    for (std::size_t start = 0; start < whole.size();) {
        const std::size_t end = whole.find('\n', start);
        const std::string_view line = whole.substr(start, end - start);
        start = end + 1;
        if (Blank(line))
            continue;
        // A line longer than MaxLineBytes is not parsed; like a line that does not parse, it only
        // raises skipped_.
        if (line.size() <= TRunHistory::MaxLineBytes)
            if (std::optional<TRunRecord> record = ParseRunRecord(line)) {
                change.Records.push_back(std::move(*record));
                continue;
            }
        ++skipped_;
    }
    // The offset always ends just past a newline, so the next read starts at a line boundary.
    mark.Offset += lastEnd + 1;
    return true;
}

// Starts over: counters are cleared, the rotated file is read first with a throwaway mark so its
// older records come first, then the current file is read from its start into a fresh current_. A
// missing file adds nothing.
THistoryFeed::TChange THistoryFeed::ReadAll() {
    TChange change;
    change.Reset = true;
    skipped_ = 0;
    tornTail_ = false;
    TMark older;
    ReadFile(path_ + ".1", older, false, change);
    current_ = {};
    ReadFile(path_, current_, false, change);
    return change;
}

// The first call always reads both files in full.
THistoryFeed::TChange THistoryFeed::Poll() {
    if (!started_) {
        started_ = true;
        return ReadAll();
    }
    TChange change;
    if (!current_.Valid) {
        // The file did not exist at the last look: all of it is new.
        ReadFile(path_, current_, false, change);
        return change;
    }
    struct stat named {};
    // Looking up the name and comparing device and inode with the followed file tells growth apart
    // from rotation.
    const bool exists = ::stat(path_.c_str(), &named) == 0;
    if (exists && named.st_dev == current_.Device && named.st_ino == current_.Inode) {
        // The same file: it only grows; shorter means it was rewritten.
        if (static_cast<std::uint64_t>(named.st_size) < current_.Offset)
            return ReadAll();
        ReadFile(path_, current_, true, change);
        return change;
    }
    // Rotated: the file read so far is the older one now. Its rest, then the
    // new file from its start (if it is there yet).
    if (!ReadFile(path_ + ".1", current_, true, change))
        return ReadAll(); // rotated twice, or replaced: read afresh
    // The old file's rest was read under ".1"; from here the new file at the name is followed from
    // offset 0.
    current_ = {};
    ReadFile(path_, current_, false, change);
    return change;
}

// ---------------------------------------------------------------- the cycles

std::vector<std::size_t> THistoryRecords::Apply(THistoryFeed::TChange change) {
    // Collects positions that existed before this call and were altered; a set keeps them sorted
    // and unique when one cycle is hit twice.
    std::set<std::size_t> changed;
    if (change.Reset) {
        records_.clear();
        index_.clear();
        running_.clear();
    }
    // Positions at or past before are new rows, which callers count through CountNew rather than
    // as changes.
    const std::size_t before = records_.size();
    for (TRunRecord& record : change.Records) {
        std::size_t at = records_.size();
        if (!record.Cycle.empty()) {
            // try_emplace maps a new id to the next position; a known id yields its position and
            // the record overwrites it. If cycle "x" is at 3 and before is 5, a later "x" line
            // replaces records_[3] and 3 is reported; if "x" first came in this same change at 5,
            // it is overwritten but not reported.
            const auto [found, fresh] = index_.try_emplace(record.Cycle, at);
            at = found->second;
            if (!fresh) {
                records_[at] = std::move(record);
                if (at < before)
                    changed.insert(at);
            }
        }
        // This holds only for a record without an id or with a fresh id, so each such record adds
        // exactly one row.
        if (at == records_.size())
            records_.push_back(std::move(record));
        // running_ follows, by position, whether the latest line for that cycle is still running.
        if (records_[at].Outcome == TCycleOutcome::Running)
            running_.insert(at);
        else
            running_.erase(at);
    }
    // Every call checks all running records again; when RunnerAlive reports the runner gone, the
    // record turns Interrupted in memory and leaves running_.
    for (auto it = running_.begin(); it != running_.end();) {
        TRunRecord& record = records_[*it];
        if (RunnerAlive(record.Runner)) {
            ++it;
            continue;
        }
        record.Outcome = TCycleOutcome::Interrupted;
        if (*it < before)
            changed.insert(*it);
        it = running_.erase(it);
    }
    return {changed.begin(), changed.end()};
}

// Must run before Apply, since it reads index_ as it was. Records without an id count one each; an
// id counts once however many lines carry it; after a Reset every id counts because Apply clears
// index_. This matches the rows Apply appends.
std::size_t THistoryRecords::CountNew(const THistoryFeed::TChange& change) const {
    std::set<std::string_view> added;
    std::size_t alone = 0;
    for (const TRunRecord& record : change.Records) {
        if (record.Cycle.empty())
            ++alone;
        else if (change.Reset || !index_.count(record.Cycle))
            added.insert(record.Cycle);
    }
    return alone + added.size();
}

// ---------------------------------------------------------------- texts

const char* OutcomeText(TCycleOutcome outcome) {
    switch (outcome) {
    case TCycleOutcome::Sent: return "已发送";
    case TCycleOutcome::Failed: return "失败";
    case TCycleOutcome::NotMailed: return "未发邮件";
    case TCycleOutcome::Running: return "运行中";
    case TCycleOutcome::Interrupted: return "已中断";
    }
    // A value outside the enumerators gives an empty text.
    return "";
}

namespace {

// The step's name as the failure notice gives it.
std::string StepText(TCycleStep step) {
    return AnsiToUtf8Lenient(NoticeStepText(step));
}

std::string LongLocalTime(TTimePoint t) {
    const TLocalDateTime local = ToLocal(t);
    char buffer[32];
    // The % limits keep each field to the digits its format allows, so the text fits the buffer; a
    // year of 12345 prints as 2345.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.Year % 10000, local.Month % 100,
                  local.Day % 100, local.Hour % 100, local.Minute % 100, local.Second % 100);
    return buffer;
}

std::string OrDash(std::string text) {
    return text.empty() ? "-" : text;
}

} // namespace

bool IsFailedCycle(const TRunRecord& record) {
    return record.Outcome == TCycleOutcome::Failed || record.Outcome == TCycleOutcome::Interrupted;
}

std::string SizeText(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    const char* const units[] = {"KB", "MB", "GB", "TB"};
    // For example, 1572864 bytes is 1536 KB, which is at least 1024, so one more division gives
    // "1.5 MB". The loop stops at TB, so larger sizes print as many TB.
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
    return buffer;
}

std::string DurationText(std::chrono::seconds duration) {
    // Negative durations show as 0:00; 3723 s gives "1:02:03" and 125 s gives "2:05".
    const long long total = std::max<long long>(0, duration.count());
    char buffer[32];
    if (total >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    return buffer;
}

const char* HistoryColumnTitle(THistoryColumn column) {
    switch (column) {
    case THistoryColumn::Task: return "任务";
    case THistoryColumn::Planned: return "计划时间";
    case THistoryColumn::Started: return "开始";
    case THistoryColumn::Duration: return "用时";
    case THistoryColumn::Outcome: return "结果";
    case THistoryColumn::FailedStep: return "失败步骤";
    case THistoryColumn::Databases: return "数据库";
    case THistoryColumn::ArchiveSize: return "压缩包大小";
    case THistoryColumn::Parts: return "分卷";
    case THistoryColumn::Recipients: return "收件人";
    case THistoryColumn::Destinations: return "去向";
    case THistoryColumn::Count: break;
    }
    return "";
}

std::string HistoryCell(const TRunRecord& r, THistoryColumn column) {
    // A running cycle has no end yet, so its duration cell shows "-".
    const bool ended = r.Outcome != TCycleOutcome::Running;
    switch (column) {
    case THistoryColumn::Task: return r.TaskName;
    case THistoryColumn::Planned: return r.Planned ? ShortLocalTime(*r.Planned) : "-";
    case THistoryColumn::Started: return LongLocalTime(r.Started);
    case THistoryColumn::Duration:
        return ended ? DurationText(std::chrono::duration_cast<std::chrono::seconds>(r.Ended - r.Started)) : "-";
    case THistoryColumn::Outcome: return OutcomeText(r.Outcome);
    // The step is shown only for failed or interrupted cycles; an empty step text shows "-".
    case THistoryColumn::FailedStep: return IsFailedCycle(r) ? OrDash(StepText(r.Step)) : "-";
    case THistoryColumn::Databases: return OrDash(Joined(r.Databases));
    case THistoryColumn::ArchiveSize: return r.ArchiveBytes > 0 ? SizeText(r.ArchiveBytes) : "-";
    case THistoryColumn::Parts: return r.Parts > 0 ? std::to_string(r.Parts) : "-";
    case THistoryColumn::Recipients: return OrDash(Joined(r.Recipients));
    case THistoryColumn::Destinations: {
        // Where the archive got to: the mail, the bucket.
        std::vector<std::string> places;
        // Sent adds the mail. Upload "uploaded" adds the URI, or a generic word when there is
        // none, and "failed" adds a failure note. With neither, the cell shows "-".
        if (r.Outcome == TCycleOutcome::Sent)
            places.push_back("邮件");
        if (r.Upload == "uploaded")
            places.push_back(r.UploadUri.empty() ? "对象存储" : r.UploadUri);
        else if (r.Upload == "failed")
            places.push_back("对象存储上传失败");
        return OrDash(Joined(places));
    }
    case THistoryColumn::Count: break;
    }
    return "-";
}

std::vector<std::string> HistoryDetailLines(const TRunRecord& r) {
    std::vector<std::string> lines;
    std::string head = r.TaskName + "  " + LongLocalTime(r.Started) + "  " + OutcomeText(r.Outcome);
    // The step is appended only for a failed cycle whose step is known.
    if (IsFailedCycle(r) && r.Step != TCycleStep::None)
        head += "（" + StepText(r.Step) + "）";
    lines.push_back(head);
    for (const std::string& e : r.Errors)
        lines.push_back("错误：" + e);
    if (!r.NoticeError.empty())
        lines.push_back("失败通知未发出：" + r.NoticeError);
    // The placeholder line appears only when there are neither errors nor a notice error.
    if (r.Errors.empty() && r.NoticeError.empty())
        lines.push_back("没有错误");
    if (!r.Archive.empty())
        lines.push_back("压缩包：" + r.Archive + "（" + SizeText(r.ArchiveBytes) + "）");
    if (!r.UploadUri.empty())
        lines.push_back("对象存储：" + r.UploadUri);
    if (!r.Sha256.empty())
        lines.push_back("SHA-256：" + r.Sha256);
    // Any restore-test value other than "passed" is shown as failed.
    if (!r.RestoreTest.empty())
        lines.push_back(std::string("还原测试：") + (r.RestoreTest == "passed" ? "通过" : "失败"));
    return lines;
}

std::vector<TChartPoint> ChartPoints(const std::vector<TRunRecord>& records, const std::string& task, TTimePoint now,
                                     int days) {
    // The window is days times 24 hours, ending at now; records started after now or still running
    // are left out.
    const TTimePoint from = now - std::chrono::hours(24) * days;
    std::vector<TChartPoint> points;
    for (const TRunRecord& r : records) {
        if (r.TaskName != task || r.Started < from || r.Started > now || r.Outcome == TCycleOutcome::Running)
            continue;
        points.push_back({r.Started, r.ArchiveBytes,
                          std::max(std::chrono::seconds(0),
                                   std::chrono::duration_cast<std::chrono::seconds>(r.Ended - r.Started)),
                          IsFailedCycle(r)});
    }
    // stable_sort keeps the input order of cycles with equal start times.
    std::stable_sort(points.begin(), points.end(),
                     [](const TChartPoint& a, const TChartPoint& b) { return a.Started < b.Started; });
    return points;
}
