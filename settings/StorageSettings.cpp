/*
 * Reads, checks and writes section Storage of the settings file. ReadValues returns every key as
 * raw text with the secret deciphered. Check turns that text into connection options with defaults
 * and refuses the first unusable value, and Load chains the two only when a bucket is stored. Save
 * and SetSecretKey write the text back; TaskPrefix and ObjectKey build UTF-8 object keys under the
 * configured prefix.
 */
#include "settings/StorageSettings.h"

#include <unistd.h>

#include "platform/Exception.h"
#include "settings/StringCipher.h"

namespace {

[[noreturn]] void Refuse(const char* key, const std::string& what, const AnsiString& value) {
    throw ESettingsError(std::string(key) + " in section Storage " + what + ": \"" + value + "\"");
}

// Empty gives the default, and only "1" and "0" are accepted, so "yes" raises; Refuse never
// returns, so no return follows it.
bool Switch(const char* key, const AnsiString& value, bool defaultValue) {
    if (value.empty()) return defaultValue;
    if (value == "1") return true;
    if (value == "0") return false;
    Refuse(key, "must be 1 or 0", value);
}

int WholeNumber(const char* key, const AnsiString& value, int defaultValue, int highest, const char* range) {
    if (value.empty()) return defaultValue;
    int number = 0;
    for (char c : value) {
        // Only the digits 0 to 9 pass, so signs, blanks and "1.5" are refused. Checking `number >
        // highest` before each step stops growth long before int overflow. For LinkDays "12" with
        // highest 7, the loop reads 1, then 12.
        if (c < '0' || c > '9' || number > highest) Refuse(key, range, value);
        number = number * 10 + (c - '0');
    }
    // The loop checks only before adding a digit, so the last digit is caught here: 12 > 7 refuses
    // "12".
    if (number > highest) Refuse(key, range, value);
    return number;
}

bool HasControl(const AnsiString& value) {
    for (unsigned char c : value)
        if (c < 32 || c == 127) return true;
    return false;
}

} // namespace

TStorageValues TStorageSettings::ReadValues() const {
    const auto read = [this](const char* key) { return accessor_->ReadString(Section, key, AnsiString()); };
    TStorageValues values;
    values.Bucket = read("Bucket");
    values.Endpoint = read("Endpoint");
    values.Region = read("Region");
    values.AccessKey = read("AccessKey");
    try {
        // The stored secret is trimmed, then deciphered; cipher text that cannot be deciphered
        // leaves SecretKey empty and sets SecretUnreadable instead.
        values.SecretKey = CipherText(AnsiString(Trim(std::string_view(read("SecretKey")))), SmtpPasswordKey, false);
    } catch (const EConvertError&) {
        values.SecretUnreadable = true;
    }
    values.AddressStyle = read("AddressStyle");
    values.CAFile = read("CAFile");
    values.Verify = read("Verify");
    values.AllowHttp = read("AllowHttp");
    values.Keep = read("Keep");
    values.LinkDays = read("LinkDays");
    values.MailArchive = read("MailArchive");
    // A missing Prefix is the default; one stored empty puts archives at the top.
    const AnsiString marker = "\x01";
    // The marker is the read's default, so getting it back means the key is absent and Prefix
    // stays nullopt; a value stored empty comes back empty and is kept.
    if (const AnsiString prefix = accessor_->ReadString(Section, "Prefix", marker); prefix != marker)
        values.Prefix = prefix;
    return values;
}

TStorageOptions TStorageSettings::Load() const {
    // Without a bucket nothing else is read, not even the secret.
    if (Trim(std::string_view(accessor_->ReadString(Section, "Bucket", AnsiString()))).empty()) return {};
    return Check(ReadValues());
}

void TStorageSettings::Save(const TStorageValues& values) const {
    const std::pair<const char*, const AnsiString*> keys[] = {
        {"Bucket", &values.Bucket},     {"Endpoint", &values.Endpoint},         {"Region", &values.Region},
        {"AccessKey", &values.AccessKey}, {"AddressStyle", &values.AddressStyle}, {"CAFile", &values.CAFile},
        {"Verify", &values.Verify},     {"AllowHttp", &values.AllowHttp},       {"Keep", &values.Keep},
        {"LinkDays", &values.LinkDays}, {"MailArchive", &values.MailArchive},
    };
    for (const auto& [key, value] : keys) accessor_->WriteString(Section, key, *value);
    // With nullopt no Prefix is written, so the default keeps applying on the next load.
    if (values.Prefix) accessor_->WriteString(Section, "Prefix", *values.Prefix);
    SetSecretKey(values.SecretKey);
}

TStorageOptions TStorageSettings::Check(const TStorageValues& values) {
    const auto trimmed = [](const AnsiString& value) { return AnsiString(Trim(std::string_view(value))); };
    TStorageOptions options;
    options.Connection.Bucket = trimmed(values.Bucket);
    // The bucket is trimmed first; without one the options are not Enabled and no other value is
    // checked.
    if (!options.Enabled()) return options;

    TS3Config& connection = options.Connection;
    connection.Endpoint = trimmed(values.Endpoint);
    if (connection.Endpoint.empty())
        throw ESettingsError("Endpoint in section Storage is required with a bucket (https://host[:port])");
    // An empty region leaves whatever region the connection holds by default.
    if (const AnsiString region = trimmed(values.Region); !region.empty()) connection.Region = region;
    connection.AccessKey = trimmed(values.AccessKey);
    if (connection.AccessKey.empty()) throw ESettingsError("AccessKey in section Storage is required with a bucket");
    // Unreadable is checked before empty, so the two cases get different messages.
    if (values.SecretUnreadable)
        throw ESettingsError("SecretKey in section Storage cannot be deciphered; set it again with "
                             "quorvelctl config set-storage-secret");
    connection.SecretKey = values.SecretKey;
    if (connection.SecretKey.empty())
        throw ESettingsError("SecretKey in section Storage is required with a bucket; set it with "
                             "quorvelctl config set-storage-secret");

    // Matched case-insensitively after trimming; empty means auto.
    const AnsiString style = AnsiLowerCase(trimmed(values.AddressStyle));
    if (style.empty() || style == "auto") connection.AddressStyle = TS3AddressStyle::Auto;
    else if (style == "path") connection.AddressStyle = TS3AddressStyle::Path;
    else if (style == "virtual") connection.AddressStyle = TS3AddressStyle::Virtual;
    else Refuse("AddressStyle", "must be auto, path or virtual", style);

    connection.CAFile = trimmed(values.CAFile);
    if (!connection.CAFile.empty() && ::access(connection.CAFile.c_str(), R_OK) != 0)
        Refuse("CAFile", "names no readable file", connection.CAFile);
    // Verify defaults to on and AllowHttp to off; "yes" for either is refused.
    connection.Verify = Switch("Verify", trimmed(values.Verify), true);
    connection.AllowHttp = Switch("AllowHttp", trimmed(values.AllowHttp), false);
    // The result is discarded: the call is made so that a connection it cannot resolve fails the
    // settings now, its message rewrapped under section Storage.
    try {
        (void)ResolveS3Address(connection);
    } catch (const ES3ConfigError& error) {
        throw ESettingsError("section Storage: " + error.ServerMessage);
    }

    // Without a stored Prefix the default "quorvel/" stays; a stored empty one gives "", putting
    // archives at the top of the bucket.
    if (values.Prefix) options.Prefix = trimmed(*values.Prefix);
    if (HasControl(options.Prefix) || options.Prefix.starts_with("/"))
        Refuse("Prefix", "may not start with \"/\" or hold control characters", options.Prefix);
    // Converted once here, so the later conversion of this prefix in TaskPrefix and ObjectKey
    // cannot raise for it.
    try {
        (void)AnsiToUtf8(options.Prefix);
    } catch (const EEncodingError&) {
        Refuse("Prefix", "is no text of code page 936", options.Prefix);
    }

    // The default 0 keeps all archives; values above MaxKeep are refused.
    options.Keep = WholeNumber("Keep", trimmed(values.Keep), 0, MaxKeep, "must be a whole number of archives (0: all)");
    // The default is 7 and the highest is MaxLinkDays, so "8" is refused and "0" means no link.
    options.LinkDays = WholeNumber("LinkDays", trimmed(values.LinkDays), 7, MaxLinkDays,
                                   "must be a whole number of days from 0 (no link) to 7, the longest a link can be valid");
    const AnsiString mail = AnsiLowerCase(trimmed(values.MailArchive));
    // Empty means fits.
    if (mail.empty() || mail == "fits") options.MailArchive = TMailArchive::Fits;
    else if (mail == "always") options.MailArchive = TMailArchive::Always;
    else if (mail == "never") options.MailArchive = TMailArchive::Never;
    else Refuse("MailArchive", "must be always, fits or never", mail);
    return options;
}

void TStorageSettings::SetSecretKey(const AnsiString& plain) const {
    accessor_->WriteString(Section, "SecretKey", CipherText(plain, SmtpPasswordKey, true));
}

std::string TStorageSettings::TaskPrefix(const AnsiString& prefix, const AnsiString& taskName) {
    // The prefix is joined as is: "quorvel/" and task "db1" give "quorvel/db1/", while a prefix
    // "arch" without a slash gives "archdb1/".
    return AnsiToUtf8(prefix) + AnsiToUtf8(taskName) + "/";
}

std::string TStorageSettings::ObjectKey(const AnsiString& prefix, const AnsiString& taskName,
                                        const std::string& archiveName) {
    // Appends the archive name to the task prefix, e.g. "quorvel/db1/" plus "a.7z" gives
    // "quorvel/db1/a.7z".
    return TaskPrefix(prefix, taskName) + archiveName;
}
