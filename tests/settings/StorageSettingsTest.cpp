// Section Storage of config.ini: defaults, every key read, and a clear error
// naming the key for each value the program cannot use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Files.h"
#include "settings/StorageSettings.h"
#include "settings/StringCipher.h"

namespace fs = std::filesystem;

namespace {

// Every file written here puts an [Option] section before [Storage]; the path carries the process
// id, and TearDown removes the file.
class StorageSettingsFile : public testing::Test {
protected:
    void SetUp() override { accessor_.Path = path_.string(); }
    void TearDown() override { fs::remove(path_); }
    // Load returns a value, where ASSERT cannot be used, so a failed write is only reported and
    // the test goes on to read.
    TStorageOptions Load(const std::string& section) {
        EXPECT_EQ(ReplaceFileContent(path_.string(), "[Option]\r\nSmtpServer=mail\r\n[Storage]\r\n" + section), 0);
        return TStorageSettings(accessor_).Load();
    }
    static std::string Secret(const char* plain) { return "SecretKey=" + CipherText(plain, SmtpPasswordKey, true) + "\r\n"; }
    // The least a bucket needs.
    static std::string Minimal() {
        // Minimal holds the four keys a bucket requires, each valid, so a case that puts one bad
        // line ahead of it fails only on that line.
        return "Bucket=backups\r\nEndpoint=https://s3.example.com\r\nAccessKey=AKIDEXAMPLE\r\n" + Secret("wJalr/K7+x");
    }

    fs::path path_ = fs::temp_directory_path() / ("qss-" + std::to_string(::getpid()) + ".ini");
    TSettingsAccessor accessor_;
};

TEST_F(StorageSettingsFile, NoBucketNoStorageWhateverElse) {
    // Without a Bucket, storage is off, and neither the ftp Endpoint nor the word in Keep is
    // checked.
    const TStorageOptions options = Load("Endpoint=ftp://nonsense\r\nKeep=many\r\n");
    EXPECT_FALSE(options.Enabled());
}

TEST_F(StorageSettingsFile, Defaults) {
    const TStorageOptions options = Load(Minimal());
    ASSERT_TRUE(options.Enabled());
    // Besides the four given keys, these are the defaults: region us-east-1, automatic address
    // style, no CA file, peer checks on, http refused, prefix quorvel/, Keep 0, links for 7 days
    // and MailArchive Fits.
    EXPECT_EQ(options.Connection.Bucket, "backups");
    EXPECT_EQ(options.Connection.Endpoint, "https://s3.example.com");
    EXPECT_EQ(options.Connection.Region, "us-east-1");
    EXPECT_EQ(options.Connection.AccessKey, "AKIDEXAMPLE");
    EXPECT_EQ(options.Connection.SecretKey, "wJalr/K7+x");
    EXPECT_EQ(options.Connection.AddressStyle, TS3AddressStyle::Auto);
    EXPECT_EQ(options.Connection.CAFile, "");
    EXPECT_TRUE(options.Connection.Verify);
    EXPECT_FALSE(options.Connection.AllowHttp);
    EXPECT_EQ(options.Prefix, "quorvel/");
    EXPECT_EQ(options.Keep, 0);
    EXPECT_EQ(options.LinkDays, 7);
    EXPECT_EQ(options.MailArchive, TMailArchive::Fits);
}

TEST_F(StorageSettingsFile, EveryKeyRead) {
    const TStorageOptions options =
        Load(Minimal() + "Region=eu-central-1\r\nPrefix=" + Utf8ToAnsi("备份/") + "\r\nAddressStyle=Virtual\r\n"
                         "CAFile=/etc/hostname\r\nVerify=0\r\nAllowHttp=1\r\nKeep=14\r\nLinkDays=0\r\nMailArchive=never\r\n");
    EXPECT_EQ(options.Connection.Region, "eu-central-1");
    EXPECT_EQ(options.Prefix, Utf8ToAnsi("备份/"));
    EXPECT_EQ(options.Connection.AddressStyle, TS3AddressStyle::Virtual);
    EXPECT_EQ(options.Connection.CAFile, "/etc/hostname");
    EXPECT_FALSE(options.Connection.Verify);
    EXPECT_TRUE(options.Connection.AllowHttp);
    EXPECT_EQ(options.Keep, 14);
    EXPECT_EQ(options.LinkDays, 0);
    EXPECT_EQ(options.MailArchive, TMailArchive::Never);
    // MailArchive is matched without regard to case, since ALWAYS loads with no error. An empty
    // stored Prefix differs from a missing one, which gives quorvel/.
    EXPECT_EQ(Load(Minimal() + "Prefix=\r\nMailArchive=ALWAYS\r\n").Prefix, ""); // stored empty: keys at the top
    EXPECT_EQ(Load(Minimal() + "MailArchive=always\r\n").MailArchive, TMailArchive::Always);
}

TEST_F(StorageSettingsFile, HttpOnlyForLoopbackUnlessAllowed) {
    const std::string base = "Bucket=b-1\r\nAccessKey=k\r\n" + Secret("s");
    EXPECT_TRUE(Load(base + "Endpoint=http://127.0.0.1:7480\r\n").Enabled());
    EXPECT_TRUE(Load(base + "Endpoint=http://localhost:9000/\r\n").Enabled());
    EXPECT_THROW(Load(base + "Endpoint=http://minio.lan:9000\r\n"), ESettingsError);
    EXPECT_TRUE(Load(base + "Endpoint=http://minio.lan:9000\r\nAllowHttp=1\r\n").Enabled());
}

TEST_F(StorageSettingsFile, SecretKeyWrittenEnciphered) {
    ASSERT_EQ(ReplaceFileContent(path_.string(), "[Storage]\r\n" + Minimal()), 0);
    // The file holds only [Storage], and SetSecretKey replaces its SecretKey. The new value must
    // appear only in cipher form, yet load back as written.
    TStorageSettings(accessor_).SetSecretKey("n3w/Secret+");
    std::string content;
    // An empty returned text means the read succeeded.
    ASSERT_EQ(ReadRegularFile(path_.string(), content, 1 << 20), "");
    EXPECT_EQ(content.find("n3w/Secret+"), std::string::npos);
    EXPECT_EQ(TStorageSettings(accessor_).Load().Connection.SecretKey, "n3w/Secret+");
}

// The settings dialog's path: the section as text, saved, read back and
// checked by the same rules as Load.
TEST_F(StorageSettingsFile, ValuesSavedReadBackAndCheckedAsLoadDoes) {
    ASSERT_EQ(ReplaceFileContent(path_.string(), "[Option]\r\nSmtpServer=mail\r\n"), 0);
    // TStorageValues holds each key as the text stored in the file, flags and numbers included,
    // unlike the typed TStorageOptions.
    TStorageValues values;
    values.Bucket = "backups";
    values.Endpoint = "https://s3.example.com";
    values.Region = "eu-central-1";
    values.AccessKey = "AKIDEXAMPLE";
    // The secret holds ';' and a non-ASCII character, and both the cipher text and the reading
    // back must carry them through unchanged.
    values.SecretKey = Utf8ToAnsi("wJalr/K7+x;密");
    values.AddressStyle = "path";
    values.Verify = "0";
    values.Keep = "3";
    values.LinkDays = "2";
    values.MailArchive = "never";
    values.Prefix = Utf8ToAnsi("备份/");
    const TStorageSettings settings(accessor_);
    settings.Save(values);
    std::string content;
    ASSERT_EQ(ReadRegularFile(path_.string(), content, 1 << 20), "");
    EXPECT_EQ(content.find(Utf8ToAnsi("wJalr/K7+x;密")), std::string::npos) << "never in plain text";
    EXPECT_NE(content.find("SmtpServer=mail"), std::string::npos) << "the other sections stay";
    // ReadValues gives back exactly what Save was given, with the secret deciphered.
    EXPECT_TRUE(settings.ReadValues() == values);

    // Check applies Load's rules to values held in memory, so both give the same options for the
    // same text.
    const TStorageOptions loaded = settings.Load(), checked = TStorageSettings::Check(values);
    EXPECT_EQ(loaded.Connection.SecretKey, Utf8ToAnsi("wJalr/K7+x;密"));
    EXPECT_EQ(loaded.Connection.AddressStyle, TS3AddressStyle::Path);
    EXPECT_FALSE(loaded.Connection.Verify);
    EXPECT_EQ(loaded.Prefix, Utf8ToAnsi("备份/"));
    EXPECT_EQ(loaded.Keep, 3);
    EXPECT_EQ(loaded.LinkDays, 2);
    EXPECT_EQ(loaded.MailArchive, TMailArchive::Never);
    EXPECT_EQ(checked.Connection.SecretKey, loaded.Connection.SecretKey);
    EXPECT_EQ(checked.Connection.Region, loaded.Connection.Region);
    EXPECT_EQ(checked.Prefix, loaded.Prefix);
    EXPECT_EQ(checked.Keep, loaded.Keep);

    // An unset Prefix counts as a missing key and gives the default, whereas the empty string
    // stored earlier puts keys at the top.
    values.Prefix.reset(); // not stored: the default
    EXPECT_EQ(TStorageSettings::Check(values).Prefix, "quorvel/");
    values.Bucket = " ";
    EXPECT_FALSE(TStorageSettings::Check(values).Enabled()) << "blanks are no bucket";
}

// A cipher text that cannot be deciphered is read as such, the other values
// still; only a bucket makes it an error.
TEST_F(StorageSettingsFile, AnUndecipherableSecretIsAnErrorOnlyWithABucket) {
    // SecretKey=QQ cannot be deciphered, and there is no Endpoint. ReadValues still returns the
    // other keys and sets SecretUnreadable.
    ASSERT_EQ(ReplaceFileContent(path_.string(), "[Storage]\r\nBucket=b-1\r\nAccessKey=k\r\nSecretKey=QQ\r\n"), 0);
    TStorageValues values = TStorageSettings(accessor_).ReadValues();
    EXPECT_TRUE(values.SecretUnreadable);
    EXPECT_EQ(values.AccessKey, "k");
    // The Endpoint is added so that, with the bucket set, the unreadable secret is the only rule
    // Check can fail. Once the bucket is emptied, Check returns storage off instead of throwing.
    values.Endpoint = "https://s3.example.com";
    EXPECT_THROW(TStorageSettings::Check(values), ESettingsError);
    values.Bucket = "";
    EXPECT_FALSE(TStorageSettings::Check(values).Enabled());
}

// One refused case: Name names the test, and Reason is a part of the error text to look for.
struct TBadValue {
    const char* Name;
    std::string Lines; // put before the minimal section
    const char* Reason;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const TBadValue& value, std::ostream* out) { *out << value.Name; }

class StorageSettingsRefused : public StorageSettingsFile, public testing::WithParamInterface<TBadValue> {};

TEST_P(StorageSettingsRefused, NamingTheKey) {
    try {
        // Because the bad line comes ahead of Minimal, it wins over Minimal's line for the same
        // key, while Minimal supplies the rest.
        Load(GetParam().Lines + Minimal()); // the first of a key given twice counts
        FAIL() << "accepted";
    } catch (const ESettingsError& error) {
        EXPECT_NE(error.Message.find(GetParam().Reason), std::string::npos) << error.Message;
    }
}

// Among the rules, the endpoint must be https with a host, no path and a port in range, and http
// is allowed only for loopback. A bucket with a dot cannot use virtual style. Keep must be a whole
// number that is not negative and fits. LinkDays stops at 7, and Prefix may not begin with a
// slash.
INSTANTIATE_TEST_SUITE_P(
    Values, StorageSettingsRefused,
    testing::Values(TBadValue {"EndpointMissing", "Endpoint=\r\n", "Endpoint in section Storage is required"},
                    TBadValue {"EndpointScheme", "Endpoint=ftp://s3.example.com\r\n", "must start with https://"},
                    TBadValue {"EndpointNoScheme", "Endpoint=s3.example.com\r\n", "must start with https://"},
                    TBadValue {"EndpointPath", "Endpoint=https://s3.example.com/bucket\r\n", "without a path"},
                    TBadValue {"EndpointPort", "Endpoint=https://s3.example.com:99999\r\n", "port must be a number"},
                    TBadValue {"PlainHttp", "Endpoint=http://s3.example.com\r\n", "only allowed for a loopback"},
                    TBadValue {"BucketName", "Bucket=my bucket\r\n", "bucket name is not valid"},
                    TBadValue {"Region", "Region=US East\r\n", "region must be"},
                    TBadValue {"AccessKeyMissing", "AccessKey=\r\n", "AccessKey in section Storage is required"},
                    TBadValue {"SecretMissing", "SecretKey=\r\n", "SecretKey in section Storage is required"},
                    TBadValue {"SecretNoCipher", "SecretKey=plain-text\r\n", "cannot be deciphered"},
                    TBadValue {"AddressStyle", "AddressStyle=dns\r\n", "AddressStyle in section Storage must be auto"},
                    TBadValue {"VirtualWithDots", "Bucket=my.backups\r\nAddressStyle=virtual\r\n", "AddressStyle=path"},
                    TBadValue {"CAFile", "CAFile=/nonexistent/ca.pem\r\n", "CAFile in section Storage names no readable"},
                    TBadValue {"Verify", "Verify=no\r\n", "Verify in section Storage must be 1 or 0"},
                    TBadValue {"AllowHttp", "AllowHttp=yes\r\n", "AllowHttp in section Storage must be 1 or 0"},
                    TBadValue {"KeepWord", "Keep=all\r\n", "Keep in section Storage must be a whole number"},
                    TBadValue {"KeepNegative", "Keep=-1\r\n", "Keep in section Storage"},
                    TBadValue {"KeepHuge", "Keep=99999999999999999999\r\n", "Keep in section Storage"},
                    TBadValue {"LinkDaysOver7", "LinkDays=8\r\n", "LinkDays in section Storage must be a whole number of days from 0"},
                    TBadValue {"LinkDaysWord", "LinkDays=week\r\n", "LinkDays in section Storage"},
                    TBadValue {"MailArchive", "MailArchive=sometimes\r\n", "MailArchive in section Storage must be always"},
                    TBadValue {"PrefixSlash", "Prefix=/quorvel/\r\n", "Prefix in section Storage may not start"}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST(StorageObjectKey, PrefixTaskAndArchiveInUtf8) {
    // ObjectKey joins the prefix, task name and archive name with slashes and returns UTF-8,
    // converting the ANSI task name back. With an empty prefix, TaskPrefix gives just the task
    // name and a slash.
    EXPECT_EQ(TStorageSettings::ObjectKey("quorvel/", Utf8ToAnsi("每日 备份"), "20261213020000.rar"),
              "quorvel/每日 备份/20261213020000.rar");
    EXPECT_EQ(TStorageSettings::TaskPrefix("", "nightly"), "nightly/");
}

} // namespace
