/*
 * Turns an OLE DB connection text into an ODBC connection string and runs statements through the
 * ODBC API. ParseConnectionText reads the text into TConnectionValues. TranslateDataSource splits
 * the Data Source into host, port and instance, and OdbcConnectionString braces each value for the
 * named driver. Open builds that string, allocates the environment and connection handles held in
 * THandles, and connects. Execute and Query both go through Run, which gives each call its own
 * statement, walks every result, and turns ODBC diagnostics into EOleException through
 * RaiseDiagnostics; Run needs a successful Open first, and Close frees the handles.
 */
#include "platform/AdoConnection.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/ProgramStop.h"

namespace {

const char* const MalformedText = "The connection text is malformed: it must be key=value pairs separated by \";\".";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only space, tab, CR and LF count as blanks here, and the view is narrowed, not copied.
std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Index of the first `c` that is a character of its own, not the trail byte of a double-byte one.
std::size_t FindChar(std::string_view s, char c)
{
    // A byte for which IsLeadByte holds makes the loop jump the byte after it, so the trail byte
    // of a double-byte character is never matched against `c`.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == c) return i;
        if (IsLeadByte(s[i])) ++i;
    }
    return std::string_view::npos;
}

// Keys collapse letter case and runs of blanks: "User  id" names "User ID".
std::string NormalKey(std::string_view key)
{
    // Tabs and spaces inside the key become one space and only A to Z are lowered; every other
    // byte passes unchanged, as in " User \t ID " giving "user id".
    std::string out;
    for (char c : TrimBlanks(key)) {
        if (IsBlank(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
    }
    return out;
}

std::u16string ToUtf16(const AnsiString& text, const char* what)
{
    try {
        // The code page 936 conversion is strict, and its EEncodingError is rethrown as
        // EOleException so that callers of the connection catch a single exception type, with
        // `what` naming the value.
        return AnsiToUtf16(text);
    } catch (const EEncodingError& e) {
        throw EOleException(Format("The %s is not valid text: %s", what, e.Message.c_str()));
    }
}

// Widens each byte to one UTF-16 unit, so it is fit only for ASCII text such as port digits.
std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// One value for the connection string, braced where the driver needs it.
std::u16string OdbcValue(const AnsiString& value, const char* what, bool freeTds)
{
    std::u16string v = ToUtf16(value, what);
    if (v.find(u'\0') != std::u16string::npos)
        throw EOleException(Format("The %s contains a NUL character, which cannot be passed to the ODBC driver.", what));
    // Without a "}" the value is simply braced, so ";", "=" and blanks inside it reach the driver
    // unaltered: "p;w" becomes "{p;w}".
    if (v.find(u'}') == std::u16string::npos) return u"{" + v + u"}";
    if (!freeTds) { // the ODBC rule: a "}" inside braces is written twice
        std::u16string out = u"{";
        // Each "}" is written twice: "a}b" becomes "{a}}b}".
        for (char16_t c : v) {
            out += c;
            if (c == u'}') out += u'}';
        }
        return out + u"}";
    }
    // FreeTDS ends a braced value at the first "}", doubled or not; without braces
    // a value runs to the next ";" and keeps its "}" - as long as it has no ";".
    bool plainFits = v.find(u';') == std::u16string::npos && v.front() != u'{' && v.front() > u' ' && v.back() > u' ';
    if (plainFits) return v;
    throw EOleException(Format("The %s contains \"}\" together with \";\", \"{\" at its start or blanks at its ends, "
                               "which the FreeTDS ODBC driver cannot pass on; change the %s, or name another ODBC "
                               "driver with the key OdbcDriver in section Database of config.ini.",
                               what, what));
}

// One diagnostic record: the SQLSTATE, the native error number, and the text with its vendor
// prefixes stripped, in code page 936.
struct TDiagRecord {
    AnsiString State;
    long Native = 0;
    AnsiString Text;
};

// The driver's messages start with the names of the layers that report them: "[FreeTDS][SQL Server]...".
AnsiString StripVendorPrefixes(std::string text)
{
    // Only bracket groups at the very start are removed: "[FreeTDS][SQL Server]Login failed"
    // becomes "Login failed", and a "[" with no "]" after it stops the loop with the text kept.
    while (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos) break;
        text.erase(0, close + 1);
    }
    // Characters that code page 936 lacks become "?", so a diagnostic never fails to convert.
    return Utf8ToAnsiLenient(text);
}

std::vector<TDiagRecord> Diagnostics(SQLSMALLINT handleType, SQLHANDLE handle)
{
    std::vector<TDiagRecord> records;
    // A null handle yields no records, which makes RaiseDiagnostics use its fixed fallback text.
    if (handle == SQL_NULL_HANDLE) return records;
    // Records are numbered from 1, and the first call that does not succeed ends the loop,
    // including SQL_NO_DATA after the last record.
    for (SQLSMALLINT number = 1;; ++number) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        std::vector<SQLWCHAR> text(1024);
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, number, state, &native, text.data(),
                                      SQLSMALLINT(text.size()), &length);
        // The length is in characters; when it reaches the buffer size the text was cut, so the
        // buffer grows to length + 1 for the NUL and the same record is read again (a
        // 1500-character text gets a 1501-unit buffer).
        if (rc == SQL_SUCCESS_WITH_INFO && length >= SQLSMALLINT(text.size())) {
            text.resize(std::size_t(length) + 1);
            rc = SQLGetDiagRecW(handleType, handle, number, state, &native, text.data(), SQLSMALLINT(text.size()),
                                &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        TDiagRecord record;
        // `state` is zero-initialised, and its NUL units are skipped, so State holds only the
        // characters the driver wrote.
        for (SQLWCHAR c : state)
            if (c) record.State += char(c);
        record.Native = native;
        // The count never exceeds the buffer less its NUL, and a negative length counts as 0.
        std::u16string wide(reinterpret_cast<const char16_t*>(text.data()),
                            std::min<std::size_t>(std::size_t(std::max<SQLSMALLINT>(length, 0)), text.size() - 1));
        record.Text = StripVendorPrefixes(Utf16ToUtf8Lenient(wide));
        records.push_back(std::move(record));
    }
    return records;
}

// FreeTDS numbers its own client-side messages from 20000 (20009: unable to connect);
// SQL Server's errors (18456, 3201, ...) lie outside that range.
bool IsServerMessage(const TDiagRecord& r) { return r.Native != 0 && (r.Native < 20000 || r.Native >= 20300); }

// The error a failed call raises: the server's own messages when it sent any
// (as ADO shows them), else the driver's.
[[noreturn]] void RaiseDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* fallback,
                                   bool opening = false)
{
    // Records whose state starts with "01" are dropped first; if only such records exist, all of
    // them are kept, and with no records at all the fixed fallback text is raised.
    std::vector<TDiagRecord> records = Diagnostics(handleType, handle);
    std::vector<const TDiagRecord*> errors;
    for (const TDiagRecord& r : records)
        if (r.State.rfind("01", 0) != 0) errors.push_back(&r); // 01xxx: warnings and the server's info messages
    if (errors.empty())
        for (const TDiagRecord& r : records) errors.push_back(&r);
    if (errors.empty()) throw EOleException(fallback);

    std::vector<const TDiagRecord*> server;
    for (const TDiagRecord* r : errors)
        if (IsServerMessage(*r)) server.push_back(r);
    // Server messages win over the driver's; server texts are joined by a line break and driver
    // texts by "; ", and a text already contained in the message is skipped, so a repeated record
    // appears once.
    const std::vector<const TDiagRecord*>& shown = server.empty() ? errors : server;

    AnsiString message;
    for (const TDiagRecord* r : shown) {
        if (r->Text.empty() || message.find(r->Text) != AnsiString::npos) continue;
        if (!message.empty()) message += server.empty() ? "; " : "\n";
        message += r->Text;
    }
    if (message.empty()) message = fallback;
    // The state comes from the first record shown; for a failed Open with only driver messages in
    // class 08 (connection) or HYT00 (time-out), the driver text is wrapped, as in "SQL Server
    // does not exist or access denied (Unable to connect ...).".
    const AnsiString& state = shown.front()->State;
    if (opening && server.empty() && (state.rfind("08", 0) == 0 || state == "HYT00"))
        message = "SQL Server does not exist or access denied (" + message + ").";
    // NativeError is the number of the first server message, or 0 when only driver messages were
    // shown.
    throw EOleException(message, state, server.empty() ? 0 : server.front()->Native);
}

// Frees a handle of ODBC type `Type`; a THandle therefore releases its handle on any exit from its
// scope, a raise included.
template <SQLSMALLINT Type>
struct THandleDeleter {
    void operator()(void* handle) const { SQLFreeHandle(Type, handle); }
};
template <SQLSMALLINT Type>
using THandle = std::unique_ptr<void, THandleDeleter<Type>>;

} // namespace

// Worked example: " tcp:db1\SQL2,1500 " loses "tcp:", takes 1500 after the first comma and "SQL2"
// after the first backslash, and leaves host "db1".
TSqlServerAddress TranslateDataSource(const AnsiString& dataSource)
{
    std::string_view s = TrimBlanks(dataSource);
    // The prefix is compared through NormalKey, so "TCP:" matches as well.
    if (s.size() >= 4 && NormalKey(s.substr(0, 4)) == "tcp:") s = TrimBlanks(s.substr(4));
    for (const char* other : {"np:", "lpc:", "admin:", "rpc:", "spx:", "via:"}) {
        std::string_view prefix(other);
        if (s.size() >= prefix.size() && NormalKey(s.substr(0, prefix.size())) == prefix)
            throw EOleException(Format("The Data Source \"%s\" asks for a network protocol other than TCP, which is "
                                       "not supported.",
                                       dataSource.c_str()));
    }

    TSqlServerAddress address;
    std::size_t comma = FindChar(s, ',');
    if (comma != std::string_view::npos) {
        std::string_view portText = TrimBlanks(s.substr(comma + 1));
        int port = 0;
        auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars takes no "+" and stops at any other character, so "+1433", "14 33" and
        // "1433x" are refused; "-5" and "70000" parse but fail the range test.
        if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port < 1 ||
            port > 65535)
            throw EOleException(Format("The port in the Data Source \"%s\" is not a number from 1 to 65535.",
                                       dataSource.c_str()));
        address.Port = port;
        s = TrimBlanks(s.substr(0, comma));
    }
    std::size_t slash = FindChar(s, '\\');
    if (slash != std::string_view::npos) {
        address.Instance = AnsiString(TrimBlanks(s.substr(slash + 1)));
        s = TrimBlanks(s.substr(0, slash));
    }
    // A bracketed host such as "[::1]" loses its brackets.
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    AnsiString host(s);
    // An empty host (a Data Source such as ",1433" or "\inst"), ".", "(local)" or "localhost", in
    // any case, becomes the loopback address.
    if (host.empty() || host == "." || SameText(host, "(local)") || SameText(host, "localhost"))
        host = "127.0.0.1"; // this machine; the loopback address, not whatever "localhost" resolves to first
    address.Host = host;
    return address;
}

TConnectionValues ParseConnectionText(const AnsiString& text)
{
    TConnectionValues values;
    std::string_view s = text;
    std::size_t pos = 0;
    // Blanks and ";" between pairs are skipped, so "a=1;;  b=2;" reads as two pairs.
    while (pos < s.size()) {
        if (IsBlank(s[pos]) || s[pos] == ';') {
            ++pos;
            continue;
        }
        std::string key; // "==" in a key stands for "="
        for (;;) {
            // A ";" or the end of the text before a single "=" is malformed; "a==b=1" gives key
            // "a=b" and value "1".
            if (pos >= s.size() || s[pos] == ';') throw EOleException(MalformedText);
            if (s[pos] == '=') {
                if (pos + 1 < s.size() && s[pos + 1] == '=') {
                    key += '=';
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            key += s[pos++];
        }
        while (pos < s.size() && IsBlank(s[pos])) ++pos;
        std::string value;
        // Inside quotes a doubled quote stands for one: Password='it''s;x' gives it's;x; after the
        // closing quote only blanks and then ";" or the end may follow.
        if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
            char quote = s[pos++];
            for (;;) {
                if (pos >= s.size()) throw EOleException(MalformedText);
                if (s[pos] == quote) {
                    if (pos + 1 < s.size() && s[pos + 1] == quote) {
                        value += quote;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                value += s[pos++];
            }
            while (pos < s.size() && IsBlank(s[pos])) ++pos;
            if (pos < s.size() && s[pos] != ';') throw EOleException(MalformedText);
        } else {
            // An unquoted value runs to the next ";" and is trimmed, so it cannot hold ";" and
            // loses its end blanks, while any quotes inside it are kept as they are.
            std::size_t end = s.find(';', pos);
            if (end == std::string_view::npos) end = s.size();
            value = std::string(TrimBlanks(s.substr(pos, end - pos)));
            pos = end;
        }

        std::string name = NormalKey(key);
        // A key of blanks only, as in " =x", normalises to "" and is refused.
        if (name.empty()) throw EOleException(MalformedText);
        // A later key overwrites an earlier one with the same meaning: "uid=a;User ID=b" gives
        // UserId "b".
        if (name == "password" || name == "pwd") {
            values.Password = value;
        } else if (name == "user id" || name == "uid" || name == "user") {
            values.UserId = value;
        } else if (name == "initial catalog" || name == "database") {
            values.InitialCatalog = value;
        } else if (name == "data source" || name == "server" || name == "address" || name == "addr" ||
                   name == "network address") {
            values.DataSource = value;
        } else if (name == "connect timeout" || name == "connection timeout") {
            int seconds = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // "15" is accepted; "", "15s", "-1" and a number too large for int (from_chars reports
            // it out of range) are refused.
            if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 0)
                throw EOleException(Format("The Connect Timeout \"%s\" is not a number of seconds.", value.c_str()));
            values.ConnectTimeout = seconds;
        } else if (name == "integrated security" || name == "trusted_connection") {
            // Any value other than "false" or "no", case ignored, raises; this includes "true",
            // "SSPI" and an empty value.
            if (!SameText(value, "false") && !SameText(value, "no"))
                throw EOleException("Integrated security is not supported: give a SQL Server login and password.");
        }
        // Provider, Persist Security Info and the rest do not change how we connect.
    }
    return values;
}

AnsiString BuildConnectionText(const AnsiString& password, const AnsiString& userId, const AnsiString& initialCatalog,
                               const AnsiString& dataSource)
{
    auto quoted = [](const AnsiString& v) -> AnsiString {
        // Quotes are needed for a ";", a blank at either end, or a quote at the start; the quote
        // chosen is the single one only when the value holds '"' and no "'", as with a;"b giving
        // 'a;"b', and the chosen quote is doubled inside.
        bool needs = v.find(';') != AnsiString::npos ||
                     (!v.empty() && (IsBlank(v.front()) || IsBlank(v.back()) || v.front() == '"' || v.front() == '\''));
        if (!needs) return v;
        char quote = v.find('"') == AnsiString::npos || v.find('\'') != AnsiString::npos ? '"' : '\'';
        AnsiString out(1, quote);
        for (char c : v) {
            out += c;
            if (c == quote) out += c;
        }
        return out + quote;
    };
    return "Provider=SQLOLEDB.1;Password=" + quoted(password) + ";Persist Security Info=True;User ID=" +
           quoted(userId) + ";Initial Catalog=" + quoted(initialCatalog) + ";Data Source=" + quoted(dataSource);
}

std::u16string OdbcConnectionString(const TConnectionValues& values, const AnsiString& driver,
                                    const AnsiString& extraOptions)
{
    AnsiString lowerDriver = AnsiLowerCase(driver);
    // FreeTDS is recognised by a substring of the driver name, case ignored, which covers both
    // "FreeTDS" and a library path containing "tdsodbc".
    bool freeTds = lowerDriver.find("freetds") != AnsiString::npos || lowerDriver.find("tdsodbc") != AnsiString::npos;
    TSqlServerAddress address = TranslateDataSource(values.DataSource);

    std::u16string out = u"DRIVER=" + OdbcValue(driver, "ODBC driver name", freeTds) + u";";
    AnsiString server = address.Host;
    // The instance is appended only without a port, since a port already identifies the server:
    // "db1\SQL2,1500" keeps host "db1" and port 1500.
    if (address.Port == 0 && !address.Instance.empty()) server += "\\" + address.Instance;
    if (freeTds) {
        // SQL Server speaks 7.x; "auto" would fall back to Sybase's 5.0 after a time-out and then
        // wait without limit for the server to answer its logout.
        out += u"TDS_Version=7.4;";
        // With FreeTDS, "db1,1500" gives SERVER={db1};PORT=1500 and "db1" gives PORT=1433, while
        // "db1\SQL2" gives SERVER={db1\SQL2} with no PORT.
        if (address.Port != 0 || address.Instance.empty()) {
            out += u"SERVER=" + OdbcValue(address.Host, "Data Source", true) + u";";
            out += u"PORT=" + Ascii(std::to_string(address.Port ? address.Port : 1433)) + u";";
        } else { // FreeTDS asks the server's browser service for the instance's port
            out += u"SERVER=" + OdbcValue(server, "Data Source", true) + u";";
        }
    } else {
        // For other drivers a port is written as "tcp:db1,1500", while a named instance without a
        // port stays "db1\SQL2".
        if (address.Port != 0) server = "tcp:" + server + "," + std::to_string(address.Port);
        out += u"SERVER=" + OdbcValue(server, "Data Source", false) + u";";
    }
    out += u"UID=" + OdbcValue(values.UserId, "User ID", freeTds) + u";";
    out += u"PWD=" + OdbcValue(values.Password, "password", freeTds) + u";";
    // DATABASE is left out when no Initial Catalog was given.
    if (!values.InitialCatalog.empty())
        out += u"DATABASE=" + OdbcValue(values.InitialCatalog, "Initial Catalog", freeTds) + u";";
    // The extra options are appended last, trimmed and unbraced, so they must already be ODBC
    // key=value pairs.
    if (!TrimBlanks(extraOptions).empty()) out += ToUtf16(AnsiString(TrimBlanks(extraOptions)), "OdbcOptions") + u";";
    return out;
}

struct TAdoConnection::THandles {
    THandle<SQL_HANDLE_ENV> Env;
    THandle<SQL_HANDLE_DBC> Dbc;
    // Set only after SQLDriverConnectW succeeds, so the destructor disconnects only a connection
    // that was made.
    bool Connected = false;

    ~THandles()
    {
        if (Connected) SQLDisconnect(Dbc.get());
        Dbc.reset(); // the connection goes before its environment
    }
};

TAdoConnection::TAdoConnection(std::string configPath) : FConfigPath(std::move(configPath)) {}

TAdoConnection::~TAdoConnection() = default;

AnsiString TAdoConnection::DriverName() const
{
    // The file is read on every call, and a missing or blank value gives "FreeTDS".
    std::string path = FConfigPath.empty() ? ExeFolder() + "config.ini" : FConfigPath;
    const AnsiString stored = GetPrivateProfileString("Database", "OdbcDriver", "", path);
    AnsiString driver(Trim(stored));
    return driver.empty() ? AnsiString("FreeTDS") : driver;
}

void TAdoConnection::Open()
{
    if (Connected()) return;
    FHandles.reset();

    // The text is parsed and the ODBC string built before any handle is allocated, so a malformed
    // text raises without touching the driver manager.
    TConnectionValues values = ParseConnectionText(ConnectionString);
    std::string path = FConfigPath.empty() ? ExeFolder() + "config.ini" : FConfigPath;
    std::u16string odbc =
        OdbcConnectionString(values, DriverName(), GetPrivateProfileString("Database", "OdbcOptions", "", path));
    // A Connect Timeout in the text takes precedence over the ConnectionTimeout property; -1 means
    // the text gave none.
    int timeout = values.ConnectTimeout >= 0 ? values.ConnectTimeout : ConnectionTimeout;

    // The handles stay in this local owner until the connect succeeds; a raise on the way frees
    // them and leaves FHandles empty, so Connected() stays false.
    auto handles = std::make_unique<THandles>();
    SQLHANDLE env = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw EOleException("The ODBC driver manager cannot be initialised.");
    handles->Env.reset(env);
    // ODBC 3 behaviour has to be set on the environment before a connection handle can be
    // allocated from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHANDLE dbc = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
        RaiseDiagnostics(SQL_HANDLE_ENV, env, "The ODBC connection cannot be created.");
    handles->Dbc.reset(dbc);
    // The login timeout must be set before connecting, since it governs the connect call.
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(timeout)), 0);

    // No window and SQL_DRIVER_NOPROMPT: the driver never prompts, and LoginPrompt is not read.
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(odbc.data()), SQLSMALLINT(odbc.size()),
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // `opening` is true here, so a driver-only connection failure gets the "does not exist or
    // access denied" wording.
    if (!SQL_SUCCEEDED(rc)) RaiseDiagnostics(SQL_HANDLE_DBC, dbc, "The connection to SQL Server cannot be opened.", true);
    handles->Connected = true;
    FHandles = std::move(handles);
}

void TAdoConnection::Close() { FHandles.reset(); }

bool TAdoConnection::Connected() const { return FHandles && FHandles->Connected; }

int TQueryResult::ColumnIndex(std::string_view name) const
{
    // The first match wins when names repeat, and SameText ignores case only for A to Z.
    for (std::size_t i = 0; i < Columns.size(); ++i)
        if (SameText(Columns[i], name)) return int(i);
    return -1;
}

void TAdoConnection::Run(const AnsiString& sql, const std::function<void(void* stmt)>& result)
{
    if (!Connected()) throw EOleException("Operation is not allowed when the object is closed.");
    std::u16string text = ToUtf16(sql, "statement");

    SQLHANDLE stmt = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, FHandles->Dbc.get(), &stmt)))
        RaiseDiagnostics(SQL_HANDLE_DBC, FHandles->Dbc.get(), "The statement cannot be prepared.");
    // The statement handle is freed when Run returns or raises.
    THandle<SQL_HANDLE_STMT> statement(stmt);
    // A CommandTimeout of 0 is passed as is, which ODBC takes as no limit.
    SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(CommandTimeout)), 0);

    // The program's stop cancels a statement that may run for hours (a
    // BACKUP, a RESTORE, a CHECKDB): the server then stops it and the call
    // returns with an error.
    const TStopCanceller cancel([stmt] { SQLCancel(stmt); });
    // A stop requested already fails the call with state HY008 before anything is sent.
    if (ProgramStopRequested()) throw EOleException("Operation cancelled: the program is stopping.", "HY008");
    SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQLINTEGER(text.size()));
    // Each result, a count or a set of rows, goes to `result`, and SQLMoreResults then moves on;
    // an error in any later result raises, and SQL_SUCCESS_WITH_INFO passes as success.
    for (;;) {
        if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE)
            RaiseDiagnostics(SQL_HANDLE_STMT, stmt, "The statement failed.");
        if (rc == SQL_NO_DATA) break; // a BACKUP ends with a DONE that carries no count
        result(stmt);
        rc = SQLMoreResults(stmt);
    }
}

std::int64_t TAdoConnection::Execute(const AnsiString& sql)
{
    // The counts of all results are added: counts of 3 and 4 give 7, and -1 remains only when no
    // result gave a count.
    std::int64_t affected = -1;
    Run(sql, [&](void* stmt) {
        // Diagnostics were read before: after an error SQLRowCount would fail and wipe them.
        SQLLEN count = -1;
        if (SQL_SUCCEEDED(SQLRowCount(stmt, &count)) && count >= 0) affected = (affected < 0 ? 0 : affected) + count;
    });
    return affected;
}

namespace {

// One column's value of the current row, read in pieces as long as it is.
std::optional<std::u16string> ReadCell(SQLHANDLE stmt, SQLUSMALLINT column)
{
    // The 512-unit buffer takes 511 characters per piece plus the NUL. A 1200-character value
    // comes in three pieces: 511 (2400 bytes left), 511 (1378 bytes left), then SQL_SUCCESS with
    // 356 bytes, so 178, for 1200 in all.
    std::u16string value;
    std::vector<SQLWCHAR> buffer(512);
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_WCHAR, buffer.data(),
                                        SQLLEN(buffer.size() * sizeof(SQLWCHAR)), &indicator);
        if (rc == SQL_NO_DATA) return value; // every piece read
        if (!SQL_SUCCEEDED(rc)) RaiseDiagnostics(SQL_HANDLE_STMT, stmt, "The value cannot be read.");
        // std::nullopt keeps NULL apart from an empty string.
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        // Truncated: the buffer is full but for its terminating NUL.
        std::size_t chars = buffer.size() - 1;
        // The indicator counts the bytes still to come; SQL_NO_TOTAL means the total is unknown,
        // so a full piece is taken.
        if (indicator != SQL_NO_TOTAL && std::size_t(indicator) / sizeof(SQLWCHAR) <= chars)
            chars = std::size_t(indicator) / sizeof(SQLWCHAR);
        value.append(reinterpret_cast<const char16_t*>(buffer.data()), chars);
        if (rc == SQL_SUCCESS) return value;
    }
}

} // namespace

TQueryResult TAdoConnection::Query(const AnsiString& sql)
{
    TQueryResult out;
    bool haveRows = false;
    Run(sql, [&](void* stmt) {
        SQLSMALLINT columns = 0;
        // Results without columns, such as the counts of INSERT or SET, are skipped.
        if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns)) || columns <= 0) return; // a count, no rows
        // Only the first result set with columns is stored; later ones are still fetched to their
        // end, so that errors in them are raised.
        const bool keep = !haveRows;
        haveRows = true;
        if (keep) {
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                SQLWCHAR name[256] = {};
                SQLSMALLINT length = 0;
                SQLColAttributeW(stmt, SQLUSMALLINT(c), SQL_DESC_NAME, name, SQLSMALLINT(sizeof name), &length,
                                 nullptr);
                // The name length comes in bytes and is halved, then capped at 255 characters, so
                // a longer name is cut.
                const std::size_t chars = std::min<std::size_t>(std::size_t(std::max<SQLSMALLINT>(length, 0)) /
                                                                    sizeof(SQLWCHAR),
                                                                std::size(name) - 1);
                out.Columns.push_back(
                    Utf8ToAnsiLenient(Utf16ToUtf8Lenient(std::u16string(reinterpret_cast<const char16_t*>(name), chars))));
            }
        }
        for (;;) {
            const SQLRETURN rc = SQLFetch(stmt);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) RaiseDiagnostics(SQL_HANDLE_STMT, stmt, "The rows cannot be read.");
            if (!keep) continue;
            std::vector<std::optional<std::u16string>> row;
            // The cells are read in rising column order, which SQLGetData needs for columns that
            // are not bound.
            for (SQLSMALLINT c = 1; c <= columns; ++c) row.push_back(ReadCell(stmt, SQLUSMALLINT(c)));
            out.Rows.push_back(std::move(row));
        }
    });
    return out;
}
