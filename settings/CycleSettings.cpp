/*
 * Reads the cycle options one key at a time through the settings accessor, each value trimmed, and
 * gathers them into a TCycleOptions. The backup switches in the database section are on only when
 * stored as exactly 1. Notification on failure is off only at exactly 0. KeepUnsent falls back to
 * the TCycleOptions default, with a message, when it is no whole number from 0 on.
 */
#include "settings/CycleSettings.h"

#include <charconv>

namespace {

// The default is empty, so a missing key and an empty value read alike.
AnsiString Stored(const TSettingsAccessor& accessor, const char* section, const char* key) {
    const AnsiString value = accessor.ReadString(section, key, AnsiString());
    return AnsiString(Trim(value));
}

} // namespace

// Anything but "1", such as "yes", "2" or a missing key, leaves the switch off.
bool TCycleSettings::DatabaseSwitch(const char* key) const { return Stored(*accessor_, DatabaseSection, key) == "1"; }

bool TCycleSettings::BackupChecksum() const { return DatabaseSwitch("BackupChecksum"); }

bool TCycleSettings::BackupVerify() const { return DatabaseSwitch("BackupVerify"); }

bool TCycleSettings::BackupCopyOnly() const { return DatabaseSwitch("BackupCopyOnly"); }

bool TCycleSettings::BackupCompression() const { return DatabaseSwitch("BackupCompression"); }

bool TCycleSettings::BackupRestoreTest() const { return DatabaseSwitch("BackupRestoreTest"); }

// A missing or empty key leaves notification on.
bool TCycleSettings::NotifyOnFailure() const { return Stored(*accessor_, OptionSection, "NotifyOnFailure") != "0"; }

int TCycleSettings::KeepUnsent(AnsiString* fault) const {
    constexpr int Default = TCycleOptions().KeepUnsent;
    const AnsiString value = Stored(*accessor_, OptionSection, "KeepUnsent");
    if (value.empty()) return Default;
    int n = 0;
    // "12" gives 12. "12x" fails the end check, "-1" fails n >= 0, "+5" is refused by from_chars,
    // and a value too large for int gives result_out_of_range.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && n >= 0) return n;
    if (fault)
        *fault = "KeepUnsent=" + value + " in section Option is no whole number from 0 on; " +
                 std::to_string(Default) + " is used";
    return Default;
}

TCycleOptions TCycleSettings::Load() const {
    TCycleOptions options;
    options.BackupChecksum = BackupChecksum();
    options.BackupVerify = BackupVerify();
    options.NotifyOnFailure = NotifyOnFailure();
    options.BackupCopyOnly = BackupCopyOnly();
    options.BackupCompression = BackupCompression();
    options.BackupRestoreTest = BackupRestoreTest();
    // The fault text is written only when the stored value is refused.
    options.KeepUnsent = KeepUnsent(&options.KeepUnsentFault);
    return options;
}
