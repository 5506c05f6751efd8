/*
 * Builds the quoted names and literals the backup statements are made of; BracketedName,
 * UnicodeLiteral and BackupFileLiteral all go through DoubleQuoteChar.
 */
#include "pipeline/SqlText.h"

AnsiString DoubleQuoteChar(const AnsiString& text, char quote) {
    AnsiString out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The trail byte is copied unchecked, so a trail byte equal to `quote` is not doubled; a
        // lead byte at the very end counts as a single byte.
        if (IsLeadByte(text[i]) && i + 1 < text.size()) {
            out += text[i];
            out += text[++i];
            continue;
        }
        out += text[i];
        if (text[i] == quote)
            out += quote;
    }
    return out;
}

AnsiString BracketedName(const AnsiString& name) { return "[" + DoubleQuoteChar(name, ']') + "]"; }

AnsiString UnicodeLiteral(const AnsiString& text) { return "N'" + DoubleQuoteChar(text, '\'') + "'"; }

char ServerPathSeparator(const AnsiString& folder) { return folder.starts_with('/') ? '/' : '\\'; }

AnsiString BackupFileLiteral(const AnsiString& databaseName, const AnsiString& folder) {
    // Folder "/bak" and database "Sales" give N'/bak/Sales.bak'.
    return UnicodeLiteral(folder + ServerPathSeparator(folder) + databaseName + ".bak");
}
