#pragma once
// Archives that no destination has: made by a cycle whose mail (or upload)
// failed, or whose process died, and left in bak/. The run history tells whose
// each one is; the next cycle of that task offers them again, and at most
// KeepUnsent of them stay.
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/RunHistory.h"

struct TUnsentArchive {
    std::string Name;  // file name in the archive folder
    std::string Task;  // UTF-8
    std::string Cycle; // the id of the cycle that made it (may be empty)
    TTimePoint Made {}; // when that cycle started
    bool operator==(const TUnsentArchive&) const = default;
};

// The unsent archives of `task` (every task when empty), oldest first: named
// by a cycle that failed or was interrupted and neither delivered nor removed
// by a later one. With a `folder` (ending in "/") only those still in it.
std::vector<TUnsentArchive> UnsentArchives(const std::vector<TRunRecord>& records, std::string_view task,
                                           const std::string& folder = {});

// Whether any record names `name` as its archive, as one it delivered or as
// one it removed.
bool ArchiveNamed(const std::vector<TRunRecord>& records, std::string_view name);

// An interrupted cycle whose archiver had started but whose record names no
// archive: once every process of that archiver has ended, the archive in
// `folder` named after the archiver's start (the archivers name it by their
// own start, YYYYMMDDhhmmss) that no record names becomes the cycle's. The
// records changed so, by index.
std::vector<std::size_t> ClaimInterruptedArchives(std::vector<TRunRecord>& records, const std::string& folder);

// Whether a cycle other than `except` (a cycle id) runs now, or an archiver
// of an interrupted cycle still writes.
bool OtherCycleBusy(const std::vector<TRunRecord>& records, std::string_view except = {});

// The archiver's temporary files in `folder` (".<archive>.part.XXXXXX") left by
// one that was killed; removed by RemoveArchiverLeftovers. Their names.
std::vector<std::string> ArchiverLeftovers(const std::string& folder);
void RemoveArchiverLeftovers(const std::string& folder);

// Removes the archive `name` from `folder` with its volumes ("<name>.001", ...).
void RemoveArchiveFiles(const std::string& folder, const std::string& name);
