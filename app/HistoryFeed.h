#pragma once
// The run history as the history window reads it: history.jsonl.1 and
// history.jsonl once, then only what was appended since, across a rotation;
// the texts of its columns and the points of its chart. No Qt here, so every
// rule is reached by a plain test.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "pipeline/RunHistory.h"

class THistoryFeed {
public:
    // `path`: history.jsonl (its rotated file is the path with ".1").
    explicit THistoryFeed(std::string path);

    struct TChange {
        // Everything read before is void (first read, or a file replaced or
        // cut short): Records are all the records there are.
        bool Reset = false;
        std::vector<TRunRecord> Records; // new ones, oldest first
    };
    // Reads what has been added since the last call. Only whole lines are
    // read: a line an appender has not finished (or a crash tore) waits for
    // its line end. Never raises: a file that cannot be read holds nothing.
    TChange Poll();

    const std::string& Path() const { return path_; }
    // Lines skipped so far because they are no record (or too long).
    int SkippedLines() const { return skipped_; }
    // The last line of the file has no line end yet.
    bool TornTail() const { return tornTail_; }

private:
    struct TMark {
        dev_t Device = 0;
        ino_t Inode = 0;
        std::uint64_t Offset = 0; // just past the last whole line read
        bool Valid = false;
    };
    // Reads the whole lines of `path` past `mark` (a fresh mark: from the
    // start). `sameFileOnly`: nothing when `path` is no longer mark's file.
    // False when the file is missing or is not mark's file.
    bool ReadFile(const std::string& path, TMark& mark, bool sameFileOnly, TChange& change);
    TChange ReadAll();

    std::string path_;
    TMark current_;
    bool started_ = false;
    int skipped_ = 0;
    bool tornTail_ = false;
};

// The records of the history as quorvelctl reads them: a later line of a
// cycle (the same cycle id) in place of its earlier one, in the order the
// cycles started; a record still running whose process is gone reads as
// interrupted. Records without a cycle id (older versions) stand alone.
class THistoryRecords {
public:
    // Adds a change; returns the positions changed in place (the new ones
    // are at the end). After a Reset everything is new. Running records are
    // looked at again on every call, with or without new lines.
    std::vector<std::size_t> Apply(THistoryFeed::TChange change);
    // How many cycles Apply(change) would add.
    std::size_t CountNew(const THistoryFeed::TChange& change) const;
    const std::vector<TRunRecord>& Records() const { return records_; }

private:
    std::vector<TRunRecord> records_;
    std::map<std::string, std::size_t, std::less<>> index_; // by cycle id
    std::set<std::size_t> running_;
};

// The window's columns, in order.
enum class THistoryColumn {
    Task, Planned, Started, Duration, Outcome, FailedStep, Databases, ArchiveSize, Parts, Recipients, Destinations,
    Count
};
const char* HistoryColumnTitle(THistoryColumn column); // UTF-8
// A record's text in a column (UTF-8; "-" for nothing).
std::string HistoryCell(const TRunRecord& record, THistoryColumn column);
// The record's errors and other details for the detail pane, one item a line.
std::vector<std::string> HistoryDetailLines(const TRunRecord& record);
// The window's word for an outcome: "已发送", "失败", "未发邮件", "运行中", "已中断".
const char* OutcomeText(TCycleOutcome outcome);
// Whether a row is marked as failed.
bool IsFailedCycle(const TRunRecord& record);
// "1.5 MB" and the like (1024-based, one decimal above bytes).
std::string SizeText(std::uint64_t bytes);
// "1:02:03" or "2:05" (minutes and seconds under an hour).
std::string DurationText(std::chrono::seconds duration);

// One cycle of the chart.
struct TChartPoint {
    TTimePoint Started {};
    std::uint64_t ArchiveBytes = 0;
    std::chrono::seconds Duration {0};
    bool Failed = false;
    bool operator==(const TChartPoint&) const = default;
};
// The ended cycles of `task` started in the `days` days before `now`,
// oldest first.
std::vector<TChartPoint> ChartPoints(const std::vector<TRunRecord>& records, const std::string& task, TTimePoint now,
                                     int days);
