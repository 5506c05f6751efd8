/*
 * Tracks one cycle's archiver. Begin takes a snapshot of the archive folder's names and Watch
 * takes the started processes. State and ExitCode read how those processes ended. NewArchives,
 * RemoveLeftovers and Terminate act on the processes and on names that were absent at Begin. Clear
 * drops the processes and the snapshot, so State reports wsNone until the next Watch.
 */
#include "pipeline/ArchiverWatch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/AnsiString.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

void TArchiverWatch::Begin(const std::string& folder, const std::string& extension, TTimePoint start) {
    Clear();
    folder_ = folder;
    extension_ = extension;
    start_ = start;
    std::error_code ec;
    // A folder that cannot be listed leaves the snapshot empty, so every entry found later counts
    // as new.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        before_.insert(it->path().filename().string());
}

void TArchiverWatch::Watch(const std::vector<TStartedCommand>& started) { started_ = started; }

void TArchiverWatch::Clear() {
    started_.clear();
    before_.clear();
    WaitLogged = false;
}

TArchiverWatch::TState TArchiverWatch::State(TTimePoint now) const {
    if (started_.empty()) return wsNone;
    // Any process still running decides the state: it is overdue once WaitBound has passed since
    // start_, for example six hours and one second after Begin.
    for (const TStartedCommand& command : started_)
        if (!command.Outcome->Exited()) return now - start_ >= WaitBound ? wsOverdue : wsRunning;
    const int code = ExitCode();
    return code == 0 ? wsSucceeded : code == WarningExit ? wsWarning : wsFailed;
}

int TArchiverWatch::ExitCode() const {
    // A failure outweighs a warning of another process.
    int warning = 0;
    for (const TStartedCommand& command : started_) {
        if (!command.Outcome->Exited()) continue;
        const int code = command.Outcome->ExitCode();
        // Codes 1 then 2 give 2; codes 1 then 0 give 1; processes still running are skipped.
        if (code == WarningExit) warning = code;
        else if (code != 0) return code;
    }
    return warning;
}

std::vector<std::string> TArchiverWatch::NewEntries(bool archivesOnly) const {
    std::vector<std::string> names;
    const std::string extension = Lower(extension_);
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (WasThereBefore(name)) continue;
        const std::string lower = Lower(name);
        // The name must be longer than the extension, so with ".rar" a file named just ".rar" is
        // not an archive.
        const bool archive = lower.size() > extension.size() &&
                             lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0;
        // For leftovers the extension may sit anywhere in the name, so "x.rar.tmp" counts, though
        // the archive check rejects it.
        if (archivesOnly ? archive && it->is_regular_file(ec) : lower.find(extension) != std::string::npos)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TArchiverWatch::NewArchives() const { return NewEntries(true); }

void TArchiverWatch::Terminate(std::uint32_t graceMs) const {
    auto signalRunning = [this](int signal) {
        bool any = false;
        for (const TStartedCommand& command : started_)
            if (!command.Outcome->Exited()) {
                // Each runs in a session of its own: its group is its pid.
                ::kill(-command.Pid, signal);
                any = true;
            }
        return any;
    };
    auto waitEnded = [this](std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::all_of(started_.begin(), started_.end(),
                            [](const TStartedCommand& c) { return c.Outcome->Exited(); }))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (!signalRunning(SIGTERM)) return;
    waitEnded(std::chrono::milliseconds(graceMs));
    // SIGKILL goes only to processes still running after the grace wait, and the last wait is
    // capped at one second.
    if (signalRunning(SIGKILL)) waitEnded(std::chrono::seconds(1));
}

void TArchiverWatch::RemoveLeftovers() const {
    for (const std::string& name : NewEntries(false)) {
        std::error_code ignored;
        // The path is folder_ plus the name, so folder_ must end in "/" as Begin requires; removal
        // errors are ignored.
        fs::remove_all(folder_ + name, ignored);
    }
}
