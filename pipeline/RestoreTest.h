#pragma once
// The statements of the restore test: a database's backup file restored under
// a scratch name, its files moved into the backup folder, checked by DBCC
// CHECKDB and dropped again. Only a restore proves that a backup restores.
#include <vector>

#include "platform/AdoConnection.h"
#include "platform/AnsiString.h"

// "quorvel_restoretest_<database>", cut to the 128 characters a name may have.
AnsiString ScratchDatabaseName(const AnsiString& databaseName);

// One file of a backup, as RESTORE FILELISTONLY lists it.
struct TBackupFileEntry {
    AnsiString LogicalName;
    AnsiString Type; // D data, L log, S filestream, F full-text
    bool operator==(const TBackupFileEntry&) const = default;
};
// The files of the list; raises Exception when the list names no file or
// lacks the columns LogicalName and Type.
std::vector<TBackupFileEntry> BackupFileEntries(const TQueryResult& fileList);

AnsiString FileListStatement(const AnsiString& databaseName, const AnsiString& folder);
// RESTORE DATABASE [<scratch>] FROM the database's backup file WITH a MOVE of
// each file to <folder>/<scratch>_<n>.<mdf|ndf|ldf> (n counting from 1; a
// filestream or full-text container has no extension), RECOVERY; with
// `checksum` the server checks the pages' checksums while it reads.
AnsiString RestoreStatement(const AnsiString& scratchName, const AnsiString& databaseName, const AnsiString& folder,
                            const std::vector<TBackupFileEntry>& files, bool checksum);
AnsiString CheckDbStatement(const AnsiString& scratchName);
AnsiString DropStatement(const AnsiString& scratchName);
// The physical files of a database: no rows when there is no such database.
AnsiString DatabaseFilesQuery(const AnsiString& databaseName);

// Whose a database of the scratch name is, judged by its files: a restore of
// ours put every one of them at <folder>/<scratch>_<n>...; anything else is a
// database someone else made, which is never touched.
enum class TScratchOwner { Absent, Ours, Foreign };
TScratchOwner ScratchOwner(const TQueryResult& files, const AnsiString& scratchName, const AnsiString& folder);
