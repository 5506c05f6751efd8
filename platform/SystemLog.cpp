/*
 * Sends one log entry to the first place that takes it. For errors only, that is a file named by
 * QUORVEL_SYSTEM_LOG; then the systemd journal, when its socket exists; otherwise standard error
 * for errors and standard output for the rest. The text is turned into UTF-8 first, and the
 * returned target says which place was used.
 */
#include "platform/SystemLog.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "platform/Files.h"

namespace {

// One write per entry, so entries of several processes never interleave.
bool AppendLine(const char* path, const std::string& line) {
    const int fd = OpenOwnFile(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as a failure, even though part of the line may already be in the file.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
}

bool SendToJournal(const std::string& identifier, const std::string& message, TSystemLogPriority priority,
                   const TSystemLogFields& fields) {
    // Each item is "NAME=value"; an error from "quorvel" carries "PRIORITY=3" and
    // "SYSLOG_IDENTIFIER=quorvel". The iovecs point into items, which must outlive the send.
    std::vector<std::string> items {"MESSAGE=" + message,
                                    "PRIORITY=" + std::to_string(static_cast<int>(priority)),
                                    "SYSLOG_IDENTIFIER=" + identifier};
    for (const auto& [name, value] : fields)
        items.push_back(name + "=" + value);
    std::vector<iovec> vectors;
    for (std::string& item : items)
        vectors.push_back({item.data(), item.size()});
    // A negative result means the send failed; the caller then falls back to the standard streams.
    return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
}

} // namespace

// sd_journal_send reports success when no journal listens, so look first.
bool SystemJournalListens() {
    struct stat info {};
    return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
}

TSystemLogTarget WriteSystemLog(const std::string& identifier, const AnsiString& text, TSystemLogPriority priority,
                                const TSystemLogFields& fields) {
    const std::string message = AnsiToUtf8Lenient(text);
    const bool error = priority == TSystemLogPriority::Error;
    const char* file = std::getenv("QUORVEL_SYSTEM_LOG");
    // An unset or empty variable skips the file, and so does a file that cannot be opened or fully
    // written; the entry then goes on to the journal.
    if (error && file && *file && AppendLine(file, identifier + "\t" + message + "\n"))
        return TSystemLogTarget::File;
    if (SystemJournalListens() && SendToJournal(identifier, message, priority, fields))
        return TSystemLogTarget::Journal;
    const std::string line = identifier + ": " + message + "\n";
    // A flush after each line keeps the entry from waiting in a buffer.
    std::FILE* stream = error ? stderr : stdout;
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
    return error ? TSystemLogTarget::StandardError : TSystemLogTarget::StandardOutput;
}

TSystemLogTarget WriteSystemLogError(const std::string& identifier, const AnsiString& text) {
    return WriteSystemLog(identifier, text, TSystemLogPriority::Error);
}
