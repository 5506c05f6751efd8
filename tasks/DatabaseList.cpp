/*
 * Turns a task's comma-separated database list into entries, checks it, and expands it into the
 * databases one cycle backs up. SplitDatabaseNames cuts and trims the text and ParseDatabaseList
 * classifies each piece. DatabaseListFault and ExpandDatabaseList both start from those entries,
 * and the caller supplies the server's user databases for the expansion.
 */
#include "tasks/DatabaseList.h"

#include <algorithm>

namespace {

// SameText makes the test case-insensitive, so "Pubs" and "pubs" count as one database for
// exclusion and de-duplication.
bool Contains(const std::vector<AnsiString>& names, const AnsiString& name) {
    // SQL Server's usual collations ignore letter case in names.
    return std::any_of(names.begin(), names.end(), [&](const AnsiString& n) { return SameText(n, name); });
}

} // namespace

std::vector<AnsiString> SplitDatabaseNames(const AnsiString& names) {
    std::vector<AnsiString> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = names.find(',', start);
        const std::string_view piece =
            std::string_view(names).substr(start, comma == AnsiString::npos ? AnsiString::npos : comma - start);
        // Pieces between two commas are kept even when empty: "a,,b" gives "a", "", "b". Only the
        // piece after the last comma is dropped when blank, so "a," gives just "a".
        const std::string_view trimmed = Trim(piece);
        if (comma == AnsiString::npos) {
            // The text after the last comma: nothing there adds no name.
            if (!trimmed.empty())
                out.emplace_back(trimmed);
            return out;
        }
        out.emplace_back(trimmed);
        start = comma + 1;
    }
}

std::vector<TDatabaseEntry> ParseDatabaseList(const AnsiString& names) {
    std::vector<TDatabaseEntry> entries;
    for (const AnsiString& piece : SplitDatabaseNames(names)) {
        // Only a piece that is exactly "*" means all user databases. A lone "-" becomes an Exclude
        // with an empty name, which DatabaseListFault reports.
        if (piece == "*")
            entries.push_back({TDatabaseEntry::TKind::AllUser, {}});
        else if (piece.starts_with('-'))
            entries.push_back({TDatabaseEntry::TKind::Exclude, AnsiString(Trim(std::string_view(piece).substr(1)))});
        else
            entries.push_back({TDatabaseEntry::TKind::Name, piece});
    }
    return entries;
}

bool ListsAllUserDatabases(const std::vector<TDatabaseEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const TDatabaseEntry& e) { return e.Kind == TDatabaseEntry::TKind::AllUser; });
}

AnsiString DatabaseListFault(const AnsiString& names) {
    bool all = false;
    for (const TDatabaseEntry& entry : ParseDatabaseList(names)) {
        // all stays set once a "*" has been seen, so "*,-tempdb" passes while "-tempdb,*" fails on
        // its first entry.
        if (entry.Kind == TDatabaseEntry::TKind::AllUser) all = true;
        if (entry.Kind != TDatabaseEntry::TKind::Exclude) continue;
        if (entry.Name.empty()) return Utf8ToAnsi("待备份数据库 中的 \"-\" 后面缺少数据库名");
        if (!all)
            return Utf8ToAnsi("待备份数据库 中的 \"-") + entry.Name +
                   Utf8ToAnsi("\" 只能写在 \"*\"(全部用户数据库) 之后");
    }
    return {};
}

std::vector<AnsiString> ExpandDatabaseList(const std::vector<TDatabaseEntry>& entries,
                                           const std::vector<AnsiString>& userDatabases) {
    // The first pass looks at the whole list, so a "*" also leaves out names that are written
    // after it.
    std::vector<AnsiString> written, excluded;
    for (const TDatabaseEntry& entry : entries) {
        if (entry.Kind == TDatabaseEntry::TKind::Name) written.push_back(entry.Name);
        if (entry.Kind == TDatabaseEntry::TKind::Exclude) excluded.push_back(entry.Name);
    }
    std::vector<AnsiString> out;
    for (const TDatabaseEntry& entry : entries) {
        if (entry.Kind == TDatabaseEntry::TKind::Name) {
            out.push_back(entry.Name);
        } else if (entry.Kind == TDatabaseEntry::TKind::AllUser) {
            // With user databases a, b, c and the list "b,*,-c", out becomes b, then a: b is
            // already written and c is excluded. Plain names skip these checks, so a repeated name
            // stays repeated.
            for (const AnsiString& name : userDatabases)
                if (!Contains(excluded, name) && !Contains(written, name) && !Contains(out, name))
                    out.push_back(name);
        }
    }
    return out;
}
