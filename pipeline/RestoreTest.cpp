/*
 * Builds the SQL text of a restore test and reads what the server returns. FileListStatement lists
 * a backup's files, and BackupFileEntries reads that result into logical names and types.
 * RestoreStatement moves each of those files to a numbered scratch path under the backup folder;
 * CheckDbStatement and DropStatement then act on the scratch database. Before a database of that
 * name is touched, the rows of DatabaseFilesQuery go to ScratchOwner, which accepts only files
 * named the way ScratchFile names them.
 */
#include "pipeline/RestoreTest.h"

#include <algorithm>

#include "pipeline/SqlText.h"
#include "platform/Exception.h"

namespace {

// A name may have 128 characters (sysname).
constexpr std::size_t MaxNameChars = 128;

// Gives the path of the scratch database's file number `number`. For folder F, scratch S, number 2
// and extension "ndf", it is F, then the separator ServerPathSeparator picks for F, then S_2.ndf;
// an empty extension adds no dot.
AnsiString ScratchFile(const AnsiString& scratchName, const AnsiString& folder, std::size_t number,
                       const char* extension) {
    AnsiString path = folder + ServerPathSeparator(folder) + scratchName + "_" + std::to_string(number);
    if (*extension) path += AnsiString(".") + extension;
    return path;
}

// For comparing paths as the server may show them: ASCII letters folded, "\" as "/".
std::u16string PathKey(std::u16string path) {
    for (char16_t& c : path) {
        if (c == u'\\') c = u'/';
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    }
    return path;
}

} // namespace

AnsiString ScratchDatabaseName(const AnsiString& databaseName) {
    AnsiString name = "quorvel_restoretest_";
    std::size_t chars = name.size();
    // Counts characters, not bytes: a lead byte and the byte after it are copied as one character.
    // The 20-character prefix leaves room for 108 characters of the database name, and a lead byte
    // in the last position is copied alone.
    for (std::size_t i = 0; i < databaseName.size() && chars < MaxNameChars; ++chars) {
        const std::size_t width = IsLeadByte(databaseName[i]) && i + 1 < databaseName.size() ? 2 : 1;
        name.append(databaseName, i, width);
        i += width;
    }
    return name;
}

std::vector<TBackupFileEntry> BackupFileEntries(const TQueryResult& fileList) {
    const int logical = fileList.ColumnIndex("LogicalName");
    const int type = fileList.ColumnIndex("Type");
    if (logical < 0 || type < 0) throw Exception("RESTORE FILELISTONLY gave no LogicalName and Type columns.");
    std::vector<TBackupFileEntry> files;
    for (const auto& row : fileList.Rows) {
        // A row without a logical name is skipped. A missing type becomes empty text, which later
        // gives that file no extension.
        if (!row[logical]) continue;
        files.push_back({Utf16ToAnsi(*row[logical]), row[type] ? Utf16ToAnsi(*row[type]) : AnsiString()});
    }
    if (files.empty()) throw Exception("RESTORE FILELISTONLY listed no file.");
    return files;
}

AnsiString FileListStatement(const AnsiString& databaseName, const AnsiString& folder) {
    return "RESTORE FILELISTONLY FROM DISK = " + BackupFileLiteral(databaseName, folder);
}

AnsiString RestoreStatement(const AnsiString& scratchName, const AnsiString& databaseName, const AnsiString& folder,
                            const std::vector<TBackupFileEntry>& files, bool checksum) {
    AnsiString s = "RESTORE DATABASE " + BracketedName(scratchName) + " FROM DISK = " +
                   BackupFileLiteral(databaseName, folder) + " WITH ";
    bool firstData = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const char* extension = "";
        // File numbers follow list order across all types, so each path is distinct: types D, L, D
        // become _1.mdf, _2.ldf, _3.ndf.
        if (files[i].Type == "D") {
            extension = firstData ? "mdf" : "ndf";
            firstData = false;
        } else if (files[i].Type == "L") {
            extension = "ldf";
        }
        s += "MOVE " + UnicodeLiteral(files[i].LogicalName) + " TO " +
             UnicodeLiteral(ScratchFile(scratchName, folder, i + 1, extension)) + ", ";
    }
    if (checksum) s += "CHECKSUM, ";
    return s + "RECOVERY";
}

AnsiString CheckDbStatement(const AnsiString& scratchName) {
    return "DBCC CHECKDB (" + BracketedName(scratchName) + ") WITH NO_INFOMSGS";
}

AnsiString DropStatement(const AnsiString& scratchName) { return "DROP DATABASE " + BracketedName(scratchName); }

AnsiString DatabaseFilesQuery(const AnsiString& databaseName) {
    return "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(" + UnicodeLiteral(databaseName) +
           ")";
}

TScratchOwner ScratchOwner(const TQueryResult& files, const AnsiString& scratchName, const AnsiString& folder) {
    // No rows means there is no database of that name.
    if (files.Rows.empty()) return TScratchOwner::Absent;
    const std::u16string prefix =
        PathKey(AnsiToUtf16(folder + ServerPathSeparator(folder) + scratchName + "_"));
    // Every row must match, and a null or empty row makes the database Foreign. With prefix
    // .../S_, the files S_12.ldf and S_3 count as ours, while S_12.bak and S_x do not.
    const bool ours = std::all_of(files.Rows.begin(), files.Rows.end(), [&](const auto& row) {
        if (row.empty() || !row[0]) return false;
        const std::u16string path = PathKey(*row[0]);
        if (!path.starts_with(prefix)) return false;
        // <n> or <n>.<extension>, nothing else after the prefix.
        std::size_t i = prefix.size(), digits = 0;
        while (i < path.size() && path[i] >= u'0' && path[i] <= u'9') ++i, ++digits;
        if (digits == 0) return false;
        if (i == path.size()) return true;
        const std::u16string_view rest = std::u16string_view(path).substr(i);
        return rest == u".mdf" || rest == u".ndf" || rest == u".ldf";
    });
    return ours ? TScratchOwner::Ours : TScratchOwner::Foreign;
}
