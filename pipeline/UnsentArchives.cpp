/*
 * Finds, claims and removes archives that the run history says were made but never delivered.
 * UnsentArchives keeps failed or interrupted records whose archive no record lists in Resent or
 * RemovedUnsent, and can also require the file to be in the folder. ClaimInterruptedArchives gives
 * an interrupted record that names no archive the folder's file whose time-stamped name falls near
 * its archiver's start, and checks ArchiveNamed so that each file goes to one record only.
 * OtherCycleBusy and the leftover and volume functions work on the live archiver processes and on
 * the folder's files.
 */
#include "pipeline/UnsentArchives.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "platform/Files.h"

namespace fs = std::filesystem;

namespace {

// A Running or sent record, or one that named no archive, never counts as leaving an archive
// unsent.
bool LeftUnsent(const TRunRecord& r) {
    return !r.Archive.empty() && (r.Outcome == TCycleOutcome::Failed || r.Outcome == TCycleOutcome::Interrupted);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The moment an archive named "YYYYMMDDhhmmss.rar" (or .zip) was named for.
std::optional<TTimePoint> ArchiveNameTime(std::string_view name) {
    // 18 characters are 14 digits plus a four-character extension.
    if (name.size() != 18 || !(EndsWith(name, ".rar") || EndsWith(name, ".zip"))) return std::nullopt;
    int v[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        const auto [end, ec] = std::from_chars(name.data() + at, name.data() + at + widths[i], v[i]);
        // Each field must be consumed to its full width, so a field such as "1a" is rejected.
        if (ec != std::errc() || end != name.data() + at + widths[i]) return std::nullopt;
        at += static_cast<std::size_t>(widths[i]);
    }
    TLocalDateTime t;
    t.Year = v[0];
    t.Month = v[1];
    t.Day = v[2];
    t.Hour = v[3];
    t.Minute = v[4];
    t.Second = v[5];
    if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31 || t.Hour > 23 || t.Minute > 59 || t.Second > 59)
        return std::nullopt;
    // The digits are read as local time.
    return FromLocal(t);
}

} // namespace

std::vector<TUnsentArchive> UnsentArchives(const std::vector<TRunRecord>& records, std::string_view task,
                                           const std::string& folder) {
    std::vector<TUnsentArchive> out;
    for (const TRunRecord& r : records) {
        // An empty `task` takes every task's records.
        if (!LeftUnsent(r) || (!task.empty() && r.TaskName != task)) continue;
        // Delivered or removed by another cycle (of any task: the fresh
        // archives of a day went with whichever cycle came next; one that
        // started earlier but ended later may have sent it too).
        const bool dealtWith = std::any_of(records.begin(), records.end(),
                                           [&](const TRunRecord& other) {
                                               auto has = [&](const std::vector<std::string>& names) {
                                                   return std::find(names.begin(), names.end(), r.Archive) != names.end();
                                               };
                                               return has(other.Resent) || has(other.RemovedUnsent);
                                           });
        // `folder` is joined directly to the name, so it needs its trailing "/".
        if (dealtWith || (!folder.empty() && !FileExists(folder + r.Archive))) continue;
        // Several records may name the same archive; only the first one in record order is kept,
        // with its cycle and start time.
        if (std::any_of(out.begin(), out.end(), [&](const TUnsentArchive& u) { return u.Name == r.Archive; })) continue;
        out.push_back({r.Archive, r.TaskName, r.Cycle, r.Started});
    }
    // Ties on the start time are broken by name, so the order does not depend on record order.
    std::stable_sort(out.begin(), out.end(), [](const TUnsentArchive& a, const TUnsentArchive& b) {
        return a.Made != b.Made ? a.Made < b.Made : a.Name < b.Name;
    });
    return out;
}

bool ArchiveNamed(const std::vector<TRunRecord>& records, std::string_view name) {
    return std::any_of(records.begin(), records.end(), [&](const TRunRecord& r) {
        auto has = [&](const std::vector<std::string>& names) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        return r.Archive == name || has(r.Resent) || has(r.RemovedUnsent);
    });
}

std::vector<std::size_t> ClaimInterruptedArchives(std::vector<TRunRecord>& records, const std::string& folder) {
    std::vector<std::size_t> changed;
    // The archivers name their archive when they start, a moment after the
    // archive step started them; a busy machine may take a while.
    constexpr std::chrono::seconds Before {2}, After {120};
    std::vector<std::string> names;
    std::error_code ec;
    // A directory error ends the scan early and leaves the names found so far; only names that
    // parse as archive times and are regular files are kept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (ArchiveNameTime(it->path().filename().string()) && it->is_regular_file(ec))
            names.push_back(it->path().filename().string());
    // Fixed-width timestamp names sort chronologically, so the earliest name inside the window is
    // claimed first.
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < records.size(); ++i) {
        TRunRecord& r = records[i];
        // Only an interrupted record with a known archiver start and no archive yet is a
        // candidate.
        if (r.Outcome != TCycleOutcome::Interrupted || !r.Archive.empty() || !r.ArchiverStarted) continue;
        // Still writing: not complete yet, and not ours to judge.
        if (std::any_of(r.Archivers.begin(), r.Archivers.end(), [](const std::string& a) { return RunnerAlive(a); }))
            continue;
        for (const std::string& name : names) {
            // Every collected name has already parsed, so the time is present.
            const TTimePoint at = *ArchiveNameTime(name);
            if (at < *r.ArchiverStarted - Before || at > *r.ArchiverStarted + After) continue;
            // ArchiveNamed also sees the names claimed earlier in this loop, so two interrupted
            // records never take the same file.
            if (ArchiveNamed(records, name)) continue;
            r.Archive = name;
            std::error_code sizeError;
            const auto size = fs::file_size(folder + name, sizeError);
            // If the size cannot be read, ArchiveBytes keeps its previous value.
            if (!sizeError) r.ArchiveBytes = size;
            changed.push_back(i);
            // At most one archive is claimed per record.
            break;
        }
    }
    return changed;
}

bool OtherCycleBusy(const std::vector<TRunRecord>& records, std::string_view except) {
    return std::any_of(records.begin(), records.end(), [&](const TRunRecord& r) {
        // With an empty `except`, no cycle is excluded.
        if (!except.empty() && r.Cycle == except) return false;
        if (r.Outcome == TCycleOutcome::Running) return true;
        return r.Outcome == TCycleOutcome::Interrupted &&
               std::any_of(r.Archivers.begin(), r.Archivers.end(), [](const std::string& a) { return RunnerAlive(a); });
    });
}

std::vector<std::string> ArchiverLeftovers(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name counts if it starts with a dot and contains ".part." anywhere.
        if (name.size() > 1 && name[0] == '.' && name.find(".part.") != std::string::npos && it->is_regular_file(ec))
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void RemoveArchiverLeftovers(const std::string& folder) {
    for (const std::string& name : ArchiverLeftovers(folder)) {
        std::error_code ignored;
        // A file that cannot be removed is skipped silently.
        fs::remove(folder + name, ignored);
    }
}

void RemoveArchiveFiles(const std::string& folder, const std::string& name) {
    std::error_code ec;
    // The name itself is always on the list, even when only volumes exist.
    std::vector<std::string> doomed {name};
    // Volumes: the name, a dot, digits only.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // For "X.rar", "X.rar.001" matches, while "X.rar." and "X.rar.tmp" do not: the suffix
        // needs at least one digit and nothing else.
        if (entry.size() > name.size() + 1 && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '.' &&
            std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1, entry.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            doomed.push_back(entry);
    }
    for (const std::string& file : doomed) {
        std::error_code ignored;
        fs::remove(folder + file, ignored);
    }
}
