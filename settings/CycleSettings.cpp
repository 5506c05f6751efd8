#include "settings/CycleSettings.h"

namespace {

AnsiString Stored(const TSettingsAccessor& accessor, const char* section, const char* key) {
    const AnsiString value = accessor.ReadString(section, key, AnsiString());
    return AnsiString(Trim(value));
}

} // namespace

bool TCycleSettings::DatabaseSwitch(const char* key) const { return Stored(*accessor_, DatabaseSection, key) == "1"; }

bool TCycleSettings::BackupChecksum() const { return DatabaseSwitch("BackupChecksum"); }

bool TCycleSettings::BackupVerify() const { return DatabaseSwitch("BackupVerify"); }

bool TCycleSettings::BackupCopyOnly() const { return DatabaseSwitch("BackupCopyOnly"); }

bool TCycleSettings::BackupCompression() const { return DatabaseSwitch("BackupCompression"); }

bool TCycleSettings::BackupRestoreTest() const { return DatabaseSwitch("BackupRestoreTest"); }

bool TCycleSettings::NotifyOnFailure() const { return Stored(*accessor_, OptionSection, "NotifyOnFailure") != "0"; }

TCycleOptions TCycleSettings::Load() const {
    TCycleOptions options;
    options.BackupChecksum = BackupChecksum();
    options.BackupVerify = BackupVerify();
    options.NotifyOnFailure = NotifyOnFailure();
    options.BackupCopyOnly = BackupCopyOnly();
    options.BackupCompression = BackupCompression();
    options.BackupRestoreTest = BackupRestoreTest();
    return options;
}
