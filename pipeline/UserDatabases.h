#pragma once
// What "*" in a database list stands for: the user databases of the server
// that a full backup can be taken of, read from its catalogue at each cycle.
#include <string>
#include <vector>

#include "platform/AdoConnection.h"
#include "platform/AnsiString.h"

// The catalogue query; its columns are read by name.
extern const char* const UserDatabasesQuery;

struct TUserDatabases {
    std::vector<AnsiString> Names; // in name order (letter case ignored)
    // Names that code page 936 cannot hold (UTF-8): no statement could name them.
    std::vector<std::string> Unnamable;
};

// The rows of the catalogue less the system databases (master, model, msdb,
// tempdb), snapshots, databases not ONLINE (restoring, recovering, offline,
// ...) and standby databases (read-only between the log restores of a
// secondary: no backup can be taken). Read-only databases stay: they can be
// backed up. Raises Exception when a column is missing.
TUserDatabases UserDatabases(const TQueryResult& catalogue);
