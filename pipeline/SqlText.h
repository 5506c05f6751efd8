#pragma once
// Names and texts put into the statements the backup step sends, quoted so
// that any name reaches the server as it is (code page 936 throughout).
#include "platform/AnsiString.h"

// Doubles every `quote` character; walks whole characters, since "]" is also
// a possible second byte of a double-byte character.
AnsiString DoubleQuoteChar(const AnsiString& text, char quote);
// [name], "]" doubled.
AnsiString BracketedName(const AnsiString& name);
// N'text', "'" doubled.
AnsiString UnicodeLiteral(const AnsiString& text);
// The separator of a folder on the server's disks: a folder written the Linux
// way ("/var/opt/mssql/backup") takes "/", a Windows server's "\".
char ServerPathSeparator(const AnsiString& folder);
// N'<folder><separator><name>.bak': where a database's backup file is written.
AnsiString BackupFileLiteral(const AnsiString& databaseName, const AnsiString& folder);
