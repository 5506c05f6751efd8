#pragma once
// Object storage, as section Storage of config.ini holds it. Read at every
// cycle like section Option, so a change applies from the next cycle on.
// Without a Bucket there is no object storage and nothing else is read.
#include <optional>
#include <string>

#include "platform/AnsiString.h"
#include "platform/SettingsAccessor.h"
#include "settings/MailSettings.h" // ESettingsError
#include "storage/S3Client.h"

// Whether the mail carries the archive when it also goes to the bucket.
enum class TMailArchive {
    Always, // attached as without a bucket (volumes when needed)
    Fits,   // attached only when the whole archive fits the mail limit, else the link
    Never,  // the mail only reports
};

struct TStorageOptions {
    // Endpoint, Region, Bucket, the keys (the secret deciphered), AddressStyle,
    // CAFile, Verify, AllowHttp. Bucket empty: no object storage.
    TS3Config Connection;
    AnsiString Prefix = "quorvel/"; // code page 936, as stored
    int Keep = 0;                   // archives kept per task (0: all)
    int LinkDays = 7;               // days a download link in the mail is valid (0: no link)
    TMailArchive MailArchive = TMailArchive::Fits;

    bool Enabled() const { return !Connection.Bucket.empty(); }
};

// Section Storage as text: as stored in the file, or as typed into the settings
// dialog. Code page 936; the secret key in plain text.
struct TStorageValues {
    AnsiString Bucket, Endpoint, Region, AccessKey, SecretKey, AddressStyle, CAFile, Verify, AllowHttp, Keep,
        LinkDays, MailArchive;
    std::optional<AnsiString> Prefix; // nullopt: not stored, the default applies
    bool SecretUnreadable = false;    // the stored cipher text could not be deciphered

    bool operator==(const TStorageValues&) const = default;
};

class TStorageSettings {
public:
    static constexpr const char* Section = "Storage";
    static constexpr int MaxLinkDays = 7; // what a SigV4 presigned URL allows
    static constexpr int MaxKeep = 100000;

    // The accessor must outlive this object.
    explicit TStorageSettings(const TSettingsAccessor& accessor) : accessor_(&accessor) {}

    // The whole section with its defaults. With a bucket set, every value is
    // checked and the first one that cannot be used raises ESettingsError
    // naming the key and what it takes; the secret key is deciphered.
    TStorageOptions Load() const;
    // The section's keys as stored (absent keys empty), the secret deciphered
    // where it can be; never raises for a value.
    TStorageValues ReadValues() const;
    // Writes every key of `values` (the secret enciphered afresh) and nothing else.
    void Save(const TStorageValues& values) const;
    // What Load makes of `values`: the options with their defaults, or
    // ESettingsError naming the first key that cannot be used. Without a
    // bucket nothing else is looked at.
    static TStorageOptions Check(const TStorageValues& values);
    // Stores the secret key enciphered afresh (the SmtpPass cipher and key).
    void SetSecretKey(const AnsiString& plain) const;

    // The object key of an archive: <Prefix><task name>/<archive file name>, in
    // UTF-8 (the S3 API's encoding of keys). EEncodingError for text that is no
    // code page 936.
    static std::string ObjectKey(const AnsiString& prefix, const AnsiString& taskName, const std::string& archiveName);
    // The prefix under which a task's archives lie: <Prefix><task name>/.
    static std::string TaskPrefix(const AnsiString& prefix, const AnsiString& taskName);

private:
    const TSettingsAccessor* accessor_;
};
