// The cycle's switches as config.ini holds them: defaults when missing, only
// the documented values change them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Files.h"
#include "settings/CycleSettings.h"

namespace fs = std::filesystem;

namespace {

// One config.ini text and the options Load must return from it; Name becomes the test's name
// through the lambda that closes the instantiation.
struct TSwitchCase {
    const char* Name;
    const char* Ini;
    TCycleOptions Expected;
};

class CycleSwitches : public testing::TestWithParam<TSwitchCase> {};

TEST_P(CycleSwitches, ReadWithTheirDefaults) {
    // The process id in the name keeps concurrent test processes apart. The file is removed even
    // when the comparison fails, because EXPECT_EQ does not leave the test.
    const fs::path path = fs::temp_directory_path() / ("qcs-" + std::to_string(::getpid()) + ".ini");
    ASSERT_EQ(ReplaceFileContent(path.string(), GetParam().Ini), 0);
    TSettingsAccessor accessor;
    accessor.Path = path.string();
    EXPECT_EQ(TCycleSettings(accessor).Load(), GetParam().Expected);
    fs::remove(path);
}

// The cases show several rules. Section and key names are matched without regard to case, and
// blanks around a value are ignored. Only 1 and 0 count as values, so yes, on, true, 2 or 11 leave
// each switch at its default. A key under the other section has no effect.
INSTANTIATE_TEST_SUITE_P(
    Files, CycleSwitches,
    testing::Values(
        TSwitchCase {"Empty", "", {}},
        TSwitchCase {"AllOn", "[Database]\r\nBackupChecksum=1\r\nBackupVerify=1\r\n[Option]\r\nNotifyOnFailure=1\r\n",
                     {.BackupChecksum = true, .BackupVerify = true, .NotifyOnFailure = true}},
        TSwitchCase {"StatementOptionsAndRestoreTest",
                     "[Database]\r\nBackupCopyOnly=1\r\nBackupCompression=1\r\nBackupRestoreTest=1\r\n",
                     {.BackupCopyOnly = true, .BackupCompression = true, .BackupRestoreTest = true}},
        TSwitchCase {"NoticesOff", "[Option]\r\nNotifyOnFailure=0\r\n", {.NotifyOnFailure = false}},
        TSwitchCase {"BlanksAround", "[database]\r\nbackupchecksum= 1 \r\n[option]\r\nnotifyonfailure= 0\r\n",
                     {.BackupChecksum = true, .NotifyOnFailure = false}},
        // A stray value never switches a check on, nor the notices off.
        TSwitchCase {"StrayValues", "[Database]\r\nBackupChecksum=yes\r\nBackupVerify=2\r\nBackupCopyOnly=on\r\n"
                                     "BackupCompression=true\r\nBackupRestoreTest=11\r\n[Option]\r\nNotifyOnFailure=no\r\n",
                     {}},
        TSwitchCase {"WrongSection", "[Option]\r\nBackupChecksum=1\r\nBackupVerify=1\r\nBackupCopyOnly=1\r\nBackupRestoreTest=1\r\n"
                                       "[Database]\r\nNotifyOnFailure=0\r\n",
                     {}}),
    [](const auto& test) { return std::string(test.param.Name); });

} // namespace
