#pragma once
// A task's database list (BakDBName): names separated by commas, where "*"
// stands for every online user database of the server at the time of the
// cycle and "-name" after it leaves that database out of the "*".
#include <vector>

#include "platform/AnsiString.h"

struct TDatabaseEntry {
    enum class TKind { Name, AllUser, Exclude };
    TKind Kind = TKind::Name;
    AnsiString Name; // the database; empty for "*"
    bool operator==(const TDatabaseEntry&) const = default;
};

// The list split at its commas, each piece trimmed; a trailing comma (or a
// trailing piece of blanks only) adds nothing, "" gives no name.
std::vector<AnsiString> SplitDatabaseNames(const AnsiString& names);

// The pieces of the list as entries: "*", "-name" (the name trimmed after the
// minus) and plain names, in list order.
std::vector<TDatabaseEntry> ParseDatabaseList(const AnsiString& names);

// Whether the list holds "*".
bool ListsAllUserDatabases(const std::vector<TDatabaseEntry>& entries);

// Why the list cannot be used (code page 936), empty when it can: an "-" without
// a name, or an exclusion that no "*" before it could leave out.
AnsiString DatabaseListFault(const AnsiString& names);

// The databases a cycle backs up: plain names as written (in their places,
// repeated ones too), "*" replaced by `userDatabases` less the excluded ones
// and less those the list names itself.
std::vector<AnsiString> ExpandDatabaseList(const std::vector<TDatabaseEntry>& entries,
                                           const std::vector<AnsiString>& userDatabases);
