#pragma once
// The system log of the service mode: entries in the systemd journal under an
// identifier such as the executable's name, errors at priority 3 (err) and the
// activity log at 6 (info), so that `journalctl -p err` lists exactly the
// failures. Where no journal listens, errors go to standard error and the
// rest to standard output; QUORVEL_SYSTEM_LOG names a file that gets the error
// entries as "identifier TAB text" lines instead (tests read it back).
#include <string>
#include <utility>
#include <vector>

#include "platform/AnsiString.h"

enum class TSystemLogTarget { Journal, File, StandardError, StandardOutput };
enum class TSystemLogPriority { Error = 3, Info = 6 };
// Fields of the entry besides its message, as NAME and value (UTF-8); names
// are upper-case letters, digits and "_", as the journal takes them.
using TSystemLogFields = std::vector<std::pair<std::string, std::string>>;

// Writes one entry; `text` is code page 936. Never throws. Returns where the
// entry went.
TSystemLogTarget WriteSystemLog(const std::string& identifier, const AnsiString& text, TSystemLogPriority priority,
                                const TSystemLogFields& fields = {});
TSystemLogTarget WriteSystemLogError(const std::string& identifier, const AnsiString& text);

// Whether the journal takes entries on this machine now.
bool SystemJournalListens();
