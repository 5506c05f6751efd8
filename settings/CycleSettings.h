#pragma once
// The switches of a backup cycle kept in config.ini beside the mail server:
// the backup statement's options and the checks of its file in section
// Database, the failure notice in section Option. Read at every cycle, like
// the mail settings, so a change applies to the next.
#include "platform/SettingsAccessor.h"

struct TCycleOptions {
    bool BackupChecksum = false;    // ", CHECKSUM" in the backup statement's WITH clause
    bool BackupVerify = false;      // RESTORE VERIFYONLY after each database
    bool NotifyOnFailure = true;    // a failed cycle mails a notice to the task's recipients
    bool BackupCopyOnly = false;    // ", COPY_ONLY": the server's own differential base stays as it is
    bool BackupCompression = false; // ", COMPRESSION" (editions that cannot compress refuse the statement)
    bool BackupRestoreTest = false; // each backup restored under a scratch name, checked and dropped
    // At most this many archives of a task that were not sent stay in bak/.
    int KeepUnsent = 3;
    // Why the stored KeepUnsent was not used (empty: it was, or none is stored).
    AnsiString KeepUnsentFault {};
    bool operator==(const TCycleOptions&) const = default;
};

class TCycleSettings {
public:
    static constexpr const char* DatabaseSection = "Database";
    static constexpr const char* OptionSection = "Option";

    // The accessor must outlive this object.
    explicit TCycleSettings(const TSettingsAccessor& accessor) : accessor_(&accessor) {}

    // A stored "1" switches a check or option on; anything else leaves it off.
    bool BackupChecksum() const;
    bool BackupVerify() const;
    bool BackupCopyOnly() const;
    bool BackupCompression() const;
    bool BackupRestoreTest() const;
    // Only a stored "0" turns the notices off, so a mistyped value still mails.
    bool NotifyOnFailure() const;
    // A whole number from 0 on; none stored: 3. Anything else is 3 and
    // `fault` (when given) says why.
    int KeepUnsent(AnsiString* fault = nullptr) const;
    TCycleOptions Load() const;

private:
    bool DatabaseSwitch(const char* key) const;

    const TSettingsAccessor* accessor_;
};
