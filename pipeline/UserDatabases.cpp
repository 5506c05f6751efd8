/*
 * Turns the server's sys.databases rows into the databases the backup step handles. A database is
 * kept only if it is online, not in standby, not a snapshot and not one of the four system
 * databases. Names that cannot be converted to the ANSI code page go to Unnamable, and the rest
 * are sorted.
 */
#include "pipeline/UserDatabases.h"

#include <algorithm>
#include <optional>

#include "platform/Exception.h"

const char* const UserDatabasesQuery =
    "SELECT name, state, is_read_only, is_in_standby, source_database_id FROM sys.databases";

namespace {

int Column(const TQueryResult& result, const char* name) {
    const int index = result.ColumnIndex(name);
    // Columns are found by name, so their order in the result does not matter; a missing one
    // aborts the whole list.
    if (index < 0) throw Exception(Format("The server's database list has no column %s.", name));
    return index;
}

// A null cell never equals any value.
bool Is(const std::optional<std::u16string>& cell, std::u16string_view value) { return cell && *cell == value; }

} // namespace

TUserDatabases UserDatabases(const TQueryResult& catalogue) {
    const int name = Column(catalogue, "name");
    const int state = Column(catalogue, "state");
    const int standby = Column(catalogue, "is_in_standby");
    const int source = Column(catalogue, "source_database_id");
    TUserDatabases out;
    for (const auto& row : catalogue.Rows) {
        // State "0" is ONLINE, and a non-null source_database_id marks a snapshot; rows without a
        // name are skipped.
        if (!row[name] || !Is(row[state], u"0") || Is(row[standby], u"1") || row[source]) continue;
        const std::u16string& wide = *row[name];
        bool system = false;
        for (std::u16string_view s : {u"master", u"model", u"msdb", u"tempdb"})
            system = system || SameText(Utf16ToUtf8Lenient(wide), Utf16ToUtf8Lenient(std::u16string(s)));
        if (system) continue;
        try {
            out.Names.push_back(Utf16ToAnsi(wide));
        } catch (const EEncodingError&) {
            // Utf16ToAnsi throws EEncodingError for a name with no code-page form; such names are
            // reported in UTF-8 instead.
            out.Unnamable.push_back(Utf16ToUtf8Lenient(wide));
        }
    }
    std::sort(out.Names.begin(), out.Names.end(), [](const AnsiString& a, const AnsiString& b) {
        const AnsiString la = AnsiLowerCase(a), lb = AnsiLowerCase(b);
        // The case-insensitive order is tie-broken bytewise, so "db" and "DB" always come out in
        // the same order.
        return la != lb ? la < lb : a < b;
    });
    return out;
}
