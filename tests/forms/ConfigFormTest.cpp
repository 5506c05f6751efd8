// The mail server settings dialog and the about box, driven offscreen.
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <QLabel>

#include "platform/ExceptionReport.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Publisher.h"
#include "platform/SettingsAccessor.h"
#include "platform/VersionInfo.h"
#include "settings/StorageSettings.h"
#include "settings/StringCipher.h"
#include "settings/forms/ConfigForm.h"
#include "storage/S3Client.h"
#include "tasks/forms/AboutBox.h"
#include "tests/peers/S3GatewayPeer.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/app/QtTestEnvironment.h"

namespace {

namespace fs = std::filesystem;

// Turns a UTF-8 literal into a QString, so the Chinese texts in this file can be compared with
// widget texts as written.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Reads the file in binary mode, so line ends and code-page bytes come back unchanged for
// byte-for-byte comparisons.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Each test gets its own empty folder under the temp directory and a config.ini path in it that
// does not exist yet. Errors reported through the exception handler are collected in errors_, and
// any message box fails the test.
class ConfigFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication();
        // The folder name holds the process id and the test name, so parallel runs and different
        // tests never share a file.
        folder_ = fs::temp_directory_path() /
                  ("quorvel-config-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes leftovers of an earlier run with the same name, so checks that
        // the file does not exist start from a true state.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = (folder_ / "config.ini").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Reads one [Option] key from disk through a fresh accessor, so the test sees what the save
    // actually wrote rather than the form's state. "<missing>" comes back when the key is absent.
    AnsiString Stored(const char* key) const {
        TSettingsAccessor accessor;
        accessor.Path = path_;
        return accessor.ReadString("Option", key, "<missing>");
    }

    fs::path folder_;
    std::string path_;
    std::vector<std::string> errors_;
    // The handler converts each reported text to UTF-8 leniently, so tests can search it with
    // std::string and count reports exactly.
    TScopedExceptionHandler errorHandler_{[this](const AnsiString& m) { errors_.push_back(AnsiToUtf8Lenient(m)); }};
    // Any message box counts as a failure here and is answered IDOK so the code goes on.
    // ConfigFormMailTest adds a recording handler for the tests that expect boxes.
    TScopedMessageBoxHandler boxHandler_{[](const AnsiString& text, const AnsiString&, unsigned) -> int {
        ADD_FAILURE() << "unexpected box: " << AnsiToUtf8Lenient(text);
        return IDOK;
    }};
};

// Without a settings file the dialog opens with empty boxes, port 25 and a masked password.
// Constructing it writes nothing. OK then writes the whole [Option] section, including
// SmtpSecurity=auto and an empty ArchivePass, in exactly the byte order compared below.
TEST_F(ConfigFormTest, WithoutAFileItOpensEmptyAndOkWritesAllFiveKeys) {
    TconfigForm form(nullptr, path_);
    EXPECT_EQ(form.windowTitle(), Q("邮件服务器参数设置"));
    EXPECT_EQ(form.grpSmtp->title(), Q("SMTP服务器设置"));
    EXPECT_EQ(form.edtSmtpServer->text(), "");
    EXPECT_EQ(form.edtSmtpPort->text(), "25");
    EXPECT_EQ(form.edtSmtpName->text(), "");
    EXPECT_EQ(form.edtSmtpUser->text(), "");
    EXPECT_EQ(form.edtSmtpPass->text(), "");
    EXPECT_EQ(form.edtSmtpPass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.edtSmtpPort->toolTip(), Q("SMTP服务器端口，一般是25"));
    EXPECT_EQ(form.edtSmtpUser->toolTip(), Q("注册邮箱的用户名"));
    EXPECT_EQ(form.edtSmtpPass->toolTip(), Q("注册邮箱的密码"));
    EXPECT_TRUE(form.edtSmtpName->toolTip().contains(Q("客服中心")));
    // Only the click on OK creates the file; filling the dialog reads and never writes.
    EXPECT_FALSE(fs::exists(path_));

    form.show();
    form.btnOk->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(ReadFile(path_),
              "[Option]\nSmtpServer=\nSmtpName=\nSmtpPort=25\nSmtpUser=\nSmtpPass=\nSmtpSecurity=auto\nArchivePass=\n");
}

// The same values are saved twice by two separate forms. The two stored SmtpPass texts differ, yet
// both decipher to the same password, so each save makes new cipher text rather than a fixed one.
TEST_F(ConfigFormTest, RoundTripWithAFreshCipherOnEverySave) {
    std::vector<AnsiString> ciphers;
    for (int save = 0; save < 2; ++save) {
        TconfigForm form(nullptr, path_);
        form.edtSmtpServer->setText("mail.example.org");
        // The port box is not checked for digits: whatever is typed is written and read back as
        // text.
        form.edtSmtpPort->setText("twenty-five"); // stored as typed
        form.edtSmtpName->setText(Q("客服中心<backup@example.org>"));
        form.edtSmtpUser->setText("backup");
        // The ';' and '=' in the password check that characters with a meaning in INI lines
        // survive the cipher and the file format.
        form.edtSmtpPass->setText(Q("密码;=1"));
        form.show();
        form.btnOk->click();
        ASSERT_EQ(form.result(), QDialog::Accepted);
        ciphers.push_back(Stored("SmtpPass"));
    }
    EXPECT_NE(ciphers[0], ciphers[1]);
    // CipherText with false deciphers; the calls with true elsewhere produce cipher text for files
    // written by hand.
    for (const AnsiString& cipher : ciphers) EXPECT_EQ(CipherText(cipher, SmtpPasswordKey, false), Utf8ToAnsi("密码;=1"));
    EXPECT_EQ(Stored("SmtpPort"), "twenty-five");
    EXPECT_EQ(Stored("SmtpName"), Utf8ToAnsi("客服中心<backup@example.org>"));

    // A third form reading the file restores every box, the password deciphered back to its UTF-8
    // text.
    TconfigForm reopened(nullptr, path_);
    EXPECT_EQ(reopened.edtSmtpServer->text(), "mail.example.org");
    EXPECT_EQ(reopened.edtSmtpPort->text(), "twenty-five");
    EXPECT_EQ(reopened.edtSmtpName->text(), Q("客服中心<backup@example.org>"));
    EXPECT_EQ(reopened.edtSmtpUser->text(), "backup");
    EXPECT_EQ(reopened.edtSmtpPass->text(), Q("密码;=1"));
    EXPECT_TRUE(errors_.empty());
}

// Starting from a file that already holds a [task] section, the save keeps that section at the
// very start. It then writes the [Option] keys in the order SmtpServer, SmtpName, SmtpPort,
// SmtpUser, SmtpPass.
TEST_F(ConfigFormTest, KeysAreWrittenInOrderBesideOtherSections) {
    std::ofstream(path_) << "[task]\n0=40\n";
    TconfigForm form(nullptr, path_);
    form.edtSmtpServer->setText("s");
    // An empty password is stored as an empty value; the "SmtpPass=\n" entry below checks that
    // nothing follows the '='.
    form.edtSmtpPass->setText("");
    form.btnOk->click();
    const std::string content = ReadFile(path_);
    EXPECT_EQ(content.rfind("[task]\n0=40\n", 0), 0u) << content;
    const std::vector<std::string> keys = {"SmtpServer=s", "SmtpName=", "SmtpPort=25", "SmtpUser=", "SmtpPass=\n"};
    // at moves past each match, so every key must be found after the one before it. A key out of
    // order makes find return npos and the assert fails.
    std::size_t at = 0;
    for (const std::string& key : keys) {
        const std::size_t found = content.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in\n" << content;
        at = found + key.size();
    }
}

// SmtpPass=XYZ is not valid cipher text. Construction reports exactly one error, which mentions an
// invalid integer value, and still fills every other box from the file; only the password box
// stays empty.
TEST_F(ConfigFormTest, InvalidCipherIsReportedAndLeavesThePasswordEmpty) {
    std::ofstream(path_) << "[Option]\nSmtpServer=mail\nSmtpName=a@b\nSmtpPort=587\nSmtpUser=u\nSmtpPass=XYZ\n";
    TconfigForm form(nullptr, path_);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("is not a valid integer value"), std::string::npos) << errors_[0];
    EXPECT_EQ(form.edtSmtpServer->text(), "mail");
    EXPECT_EQ(form.edtSmtpName->text(), "a@b");
    EXPECT_EQ(form.edtSmtpPort->text(), "587");
    EXPECT_EQ(form.edtSmtpUser->text(), "u");
    EXPECT_EQ(form.edtSmtpPass->text(), "");
}

// ---- the archive password row

TEST_F(ConfigFormTest, ArchivePasswordIsStoredInCipherFormAndShownMasked) {
    {
        TconfigForm form(nullptr, path_);
        EXPECT_EQ(form.grpArchive->title(), Q("备份压缩包"));
        EXPECT_EQ(form.edtArchivePass->echoMode(), QLineEdit::Password);
        EXPECT_EQ(form.edtArchivePass->toolTip(), Q("设置后备份压缩包将加密(AES-256)，收件人需用此密码解压"));
        // Exactly one label in the archive group means the password row is the group's only
        // labelled row.
        const QList<QLabel*> labels = form.grpArchive->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->text(), Q("压缩包密码："));
        EXPECT_EQ(form.edtArchivePass->text(), "");
        form.edtSmtpPass->setText("login");
        form.edtArchivePass->setText(Q("压缩 pw"));
        form.show();
        form.btnOk->click();
        ASSERT_EQ(form.result(), QDialog::Accepted);
    }
    const AnsiString stored = Stored("ArchivePass");
    // The plain password's code-page bytes must appear nowhere in the file.
    EXPECT_EQ(ReadFile(path_).find(Utf8ToAnsi("压缩 pw")), std::string::npos) << "never in plain text";
    // The archive password is enciphered with the same key as the SMTP login password.
    EXPECT_EQ(CipherText(stored, SmtpPasswordKey, false), Utf8ToAnsi("压缩 pw"));
    TconfigForm reopened(nullptr, path_);
    EXPECT_EQ(reopened.edtArchivePass->text(), Q("压缩 pw"));
    // Saving the archive password leaves the login password readable beside it.
    EXPECT_EQ(reopened.edtSmtpPass->text(), "login");
    EXPECT_TRUE(errors_.empty());
}

// Each password box stands on its own: a broken cipher text empties only its box.
TEST_F(ConfigFormTest, AnInvalidCipherEmptiesOnlyItsOwnBox) {
    // For each case the file is rewritten and errors_ cleared. Valid fields are enciphered here
    // with CipherText(..., true); "XYZ" and "QQ" stand in for broken cipher texts.
    struct TCase {
        const char* Name;
        bool LoginBroken, ArchiveBroken;
    };
    for (const TCase& c : {TCase{"archive password broken", false, true}, TCase{"login password broken", true, false},
                           TCase{"both broken", true, true}}) {
        SCOPED_TRACE(c.Name);
        errors_.clear();
        std::ofstream(path_) << "[Option]\nSmtpServer=mail\nSmtpPass="
                             << (c.LoginBroken ? std::string("XYZ") : CipherText("login", SmtpPasswordKey, true))
                             << "\nArchivePass="
                             << (c.ArchiveBroken ? std::string("QQ") : CipherText("zip", SmtpPasswordKey, true)) << "\n";
        TconfigForm form(nullptr, path_);
        // Even with both fields broken only one error is collected, while an intact field in the
        // same file still deciphers.
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_NE(errors_[0].find("is not a valid integer value"), std::string::npos) << errors_[0];
        EXPECT_EQ(form.edtSmtpServer->text(), "mail");
        EXPECT_EQ(form.edtSmtpPass->text(), c.LoginBroken ? "" : "login");
        EXPECT_EQ(form.edtArchivePass->text(), c.ArchiveBroken ? "" : "zip");
    }
}

// Cancel leaves the file byte for byte as it was, although both boxes were changed, and the result
// is Rejected.
TEST_F(ConfigFormTest, CancelWritesNothing) {
    const std::string original = "[Option]\nSmtpServer=old\n";
    std::ofstream(path_) << original;
    TconfigForm form(nullptr, path_);
    form.edtSmtpServer->setText("new");
    form.edtSmtpPass->setText("pw");
    form.show();
    form.btnCancel->click();
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_EQ(ReadFile(path_), original);
}

TEST_F(ConfigFormTest, RefusedWriteIsReportedAndKeepsTheDialogOpen) {
    // A settings file under a plain file can never be created, whoever runs the test.
    std::ofstream(folder_ / "blocker") << "x";
    // The parent "blocker" is a regular file, so creating config.ini under it fails. The single
    // error names the full path, the dialog stays visible and the result is not Accepted.
    const std::string path = (folder_ / "blocker" / "config.ini").string();
    TconfigForm form(nullptr, path);
    form.show();
    form.btnOk->click();
    EXPECT_EQ(errors_, std::vector<std::string>{"Unable to write to " + path});
    EXPECT_TRUE(form.isVisible());
    EXPECT_NE(form.result(), QDialog::Accepted);
}

// An emoji cannot be held by the ANSI code page. OK reports one error and keeps the dialog open,
// and the file is never created, so the conversion is checked before anything is written.
TEST_F(ConfigFormTest, TextOutsideTheCodePageIsRefusedBeforeAnyWrite) {
    TconfigForm form(nullptr, path_);
    form.show();
    form.edtSmtpServer->setText("mail");
    form.edtSmtpPass->setText(Q("pw😀"));
    form.btnOk->click();
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(fs::exists(path_));
}

// Without a path argument the form uses config.ini in the executable's folder. OverrideExeFolder
// points that folder at the test folder (with a trailing slash), and it is set back to "" at the
// end so later tests see the default again.
TEST_F(ConfigFormTest, DefaultsToTheFileBesideTheExecutable) {
    OverrideExeFolder(folder_.string() + "/");
    TconfigForm form(nullptr);
    // rzrgnfl1.Path holds the file the form resolved, here the test folder's config.ini.
    EXPECT_EQ(form.rzrgnfl1.Path, path_);
    form.edtSmtpUser->setText("u1");
    form.btnOk->click();
    EXPECT_EQ(Stored("SmtpUser"), "u1");
    OverrideExeFolder("");
}

// Walks the focus chain from the server box and records each expected widget the first time it is
// reached; the record must match this order. The cap of 100 steps ends the walk if the chain loops
// without reaching them all.
TEST_F(ConfigFormTest, TabOrder) {
    TconfigForm form(nullptr, path_);
    form.show();
    const std::vector<QWidget*> expected = {form.edtSmtpServer, form.edtSmtpPort, form.cbSmtpSecurity,
                                            form.edtSmtpUser,   form.edtSmtpPass, form.edtSmtpName,
                                            form.edtArchivePass, form.btnOk,      form.btnCancel,
                                            form.btnTestMail};
    std::vector<QWidget*> seen;
    QWidget* w = form.edtSmtpServer;
    for (int i = 0; i < 100 && seen.size() < expected.size(); ++i, w = w->nextInFocusChain())
        if (std::find(expected.begin(), expected.end(), w) != expected.end() &&
            std::find(seen.begin(), seen.end(), w) == seen.end())
            seen.push_back(w);
    EXPECT_EQ(seen, expected);
}

// ---- the encryption row

TEST_F(ConfigFormTest, EncryptionRowShowsTheStoredChoice) {
    // "TLS" shows as index 2 and the unknown "ssl" as index 0, so stored values are matched
    // without regard to case, and anything unknown shows as the first entry.
    struct TCase {
        const char* Stored; // nullptr: no such key
        int Shown;
    };
    for (const TCase& c : {TCase{nullptr, 0}, TCase{"auto", 0}, TCase{"starttls", 1}, TCase{"TLS", 2},
                           TCase{"none", 3}, TCase{"ssl", 0}}) {
        // The SmtpSecurity line is left out entirely when Stored is nullptr.
        std::ofstream(path_) << "[Option]\nSmtpPort=25\n" << (c.Stored ? std::string("SmtpSecurity=") + c.Stored + "\n" : "");
        TconfigForm form(nullptr, path_);
        EXPECT_EQ(form.cbSmtpSecurity->currentIndex(), c.Shown) << (c.Stored ? c.Stored : "missing");
        // Filling the combo from the file does not run the port change that a user's pick does.
        EXPECT_EQ(form.edtSmtpPort->text(), "25") << "filling the dialog changes no port";
        // Kept as stored while the user keeps the entry it was shown as.
        form.btnOk->click();
        // Saving without touching the combo writes back the stored text unchanged, even "TLS" or
        // the unknown "ssl". A missing key is written as "auto".
        EXPECT_EQ(Stored("SmtpSecurity"), c.Stored ? c.Stored : "auto");
    }
    TconfigForm form(nullptr, path_);
    // Four entries in a fixed order: auto, STARTTLS, SSL/TLS and no encryption, indices 0 to 3.
    EXPECT_EQ(form.cbSmtpSecurity->count(), 4);
    const QStringList entries = {Q("自动"), "STARTTLS", "SSL/TLS", Q("不加密")};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(form.cbSmtpSecurity->itemText(i), entries[i]);
    EXPECT_EQ(form.cbSmtpSecurity->toolTip(), Q("自动：服务器支持时使用加密连接"));
}

// What the combo box does when the user chooses an entry from its list.
void PickSecurity(TconfigForm& form, int index) {
    // setCurrentIndex alone does not emit activated, the QComboBox signal for a user's choice.
    // Emitting it as well makes the form react as to a real pick.
    form.cbSmtpSecurity->setCurrentIndex(index);
    emit form.cbSmtpSecurity->activated(index);
}

// A pick changes the port only while it reads 25 after trimming, so " 25 " also counts: SSL/TLS
// sets 465 and STARTTLS sets 587. Any other port, and the no-encryption pick, keep what was typed.
// Each pick is stored in lower case.
TEST_F(ConfigFormTest, PickingAnEncryptionMovesPort25Only) {
    struct TCase {
        const char* Port;
        int Pick;
        const char* PortAfter;
        const char* Stored;
    };
    for (const TCase& c : {TCase{"25", 2, "465", "tls"}, TCase{"25", 1, "587", "starttls"},
                           TCase{" 25 ", 2, "465", "tls"}, TCase{"2525", 2, "2525", "tls"},
                           TCase{"587", 1, "587", "starttls"}, TCase{"25", 3, "25", "none"},
                           TCase{"465", 3, "465", "none"}}) {
        // Each case starts without a file, so a stored choice from the case before cannot leak in.
        fs::remove(path_);
        TconfigForm form(nullptr, path_);
        form.edtSmtpPort->setText(c.Port);
        form.show();
        PickSecurity(form, c.Pick);
        EXPECT_EQ(form.edtSmtpPort->text(), c.PortAfter) << c.Port << " " << c.Stored;
        form.btnOk->click();
        EXPECT_EQ(Stored("SmtpSecurity"), c.Stored);
        EXPECT_EQ(Stored("SmtpPort"), c.PortAfter);
    }
}

// The unknown stored "ssl" is shown as auto. A real Down key picks STARTTLS, so port 25 becomes
// 587, and Up returns to auto. Because the user chose that entry, OK writes "auto" instead of
// keeping "ssl".
TEST_F(ConfigFormTest, UnknownStoredChoiceIsReplacedWhenTheUserPicksAnother) {
    std::ofstream(path_) << "[Option]\nSmtpSecurity=ssl\nSmtpPort=25\n";
    TconfigForm form(nullptr, path_);
    form.show();
    QTest::keyClick(form.cbSmtpSecurity, Qt::Key_Down); // a real key press: STARTTLS
    EXPECT_EQ(form.edtSmtpPort->text(), "587");
    QTest::keyClick(form.cbSmtpSecurity, Qt::Key_Up); // back on "自动", now chosen by the user
    form.btnOk->click();
    EXPECT_EQ(Stored("SmtpSecurity"), "auto");
}

// ---- the test mail

class ConfigFormMailTest : public ConfigFormTest {
protected:
    // Text and flags of every message box, each answered with IDOK. Tests of this fixture expect
    // boxes instead of failing on them.
    std::vector<std::pair<std::string, unsigned>> boxes_;
    TScopedMessageBoxHandler recordBoxes_{[this](const AnsiString& text, const AnsiString&, unsigned flags) -> int {
        boxes_.emplace_back(AnsiToUtf8Lenient(text), flags);
        return IDOK;
    }};
};

// The test mail uses the boxes' unsaved values against a local spool server that accepts only the
// user backup with the password s3cret. It goes to the address in angle brackets of the
// sender-name box. A wrong password then shows the server's reply in an error box and spools
// nothing. Neither send writes the file or reports through the exception handler.
TEST_F(ConfigFormMailTest, TestMailGoesToTheSenderWithTheBoxesValuesUnsaved) {
    TSmtpSpoolServer smtp({"backup", "s3cret", false, {}});
    // The stored server differs from the one typed into the box, so a mail reaching the local
    // spool shows the box value was used.
    std::ofstream(path_) << "[Option]\nSmtpServer=elsewhere.invalid\nSmtpVerify=0\n";
    const std::string before = ReadFile(path_);
    TconfigForm form(nullptr, path_);
    form.edtSmtpServer->setText("127.0.0.1");
    form.edtSmtpPort->setText(QString::number(smtp.Port()));
    form.edtSmtpName->setText(Q("客服中心<backup@example.com>"));
    form.edtSmtpUser->setText("backup");
    form.edtSmtpPass->setText("s3cret");
    form.show();
    form.btnTestMail->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].first, "测试邮件已发送到 backup@example.com");
    // Only the icon bits of the flags are compared, masked with MB_ICONMASK.
    EXPECT_EQ(boxes_[0].second & MB_ICONMASK, MB_ICONINFORMATION);
    EXPECT_TRUE(form.isVisible()) << "the dialog stays open";
    EXPECT_EQ(ReadFile(path_), before) << "nothing is saved";
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Subject, "Quorvel 测试邮件");
    EXPECT_EQ(mails[0].Recipients, std::vector<std::string>{"backup@example.com"});
    EXPECT_EQ(AnsiToUtf8Lenient(mails[0].Body), "这是一封测试邮件。\r\n");

    form.edtSmtpPass->setText("wrong");
    form.btnTestMail->click();
    ASSERT_EQ(boxes_.size(), 2u);
    // The server's reply text is shown as is, including its CRLF.
    EXPECT_EQ(boxes_[1].first, "5.7.8 Authentication credentials invalid\r\n");
    EXPECT_EQ(boxes_[1].second & MB_ICONMASK, MB_ICONERROR);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(smtp.Messages().size(), 1u);
    EXPECT_TRUE(errors_.empty());
}

// ---- the object storage group

// The storage boxes as a user fills them.
void FillStorage(TconfigForm& form, const std::string& bucket, const std::string& endpoint, const std::string& access,
                 const std::string& secret, const char* prefix = "quorvel/") {
    // Fills the five boxes a user must enter for storage. Region, address style, keep count and
    // link days stay as they are.
    form.edtBucket->setText(QString::fromStdString(bucket));
    form.edtEndpoint->setText(QString::fromStdString(endpoint));
    form.edtAccessKey->setText(QString::fromStdString(access));
    form.edtSecretKey->setText(QString::fromStdString(secret));
    form.edtPrefix->setText(Q(prefix));
}

// Checks the defaults of a fresh form, then fills every storage box and saves. The file is read
// back through TStorageSettings::Load, so the values are checked as the backup cycle consumes
// them, with the secret deciphered.
TEST_F(ConfigFormTest, StorageGroupShowsTheDefaultsAndStoresTheSecretEnciphered) {
    {
        TconfigForm form(nullptr, path_);
        EXPECT_EQ(form.grpStorage->title(), Q("对象存储"));
        EXPECT_EQ(form.edtBucket->text(), "");
        EXPECT_EQ(form.edtRegion->text(), "us-east-1");
        EXPECT_EQ(form.edtPrefix->text(), "quorvel/");
        EXPECT_EQ(form.edtKeep->text(), "0");
        EXPECT_EQ(form.edtLinkDays->text(), "7");
        EXPECT_EQ(form.cbAddressStyle->currentData().toString(), "auto");
        EXPECT_EQ(form.cbMailArchive->currentData().toString(), "fits");
        EXPECT_EQ(form.edtSecretKey->echoMode(), QLineEdit::Password);
        EXPECT_EQ(form.btnTestStorage->text(), Q("测试"));
        // The secret holds '/', '+', ';' and a Chinese character, and the prefix is Chinese, so
        // the round trip covers non-ASCII text and characters with a meaning in INI lines.
        FillStorage(form, "backups", "https://s3.example.com", "AKIDEXAMPLE", "wJalr/K7+x;密", "备份/");
        form.edtRegion->setText("eu-central-1");
        form.cbAddressStyle->setCurrentIndex(form.cbAddressStyle->findData("path"));
        form.edtKeep->setText("14");
        form.edtLinkDays->setText("3");
        form.cbMailArchive->setCurrentIndex(form.cbMailArchive->findData("never"));
        form.show();
        form.btnOk->click();
        ASSERT_EQ(form.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(errors_.empty()) << errors_[0];
    EXPECT_EQ(ReadFile(path_).find(Utf8ToAnsi("wJalr/K7+x;密")), std::string::npos) << "never in plain text";
    TSettingsAccessor accessor;
    accessor.Path = path_;
    const TStorageOptions options = TStorageSettings(accessor).Load();
    EXPECT_EQ(options.Connection.Bucket, "backups");
    EXPECT_EQ(options.Connection.Endpoint, "https://s3.example.com");
    EXPECT_EQ(options.Connection.Region, "eu-central-1");
    EXPECT_EQ(options.Connection.AccessKey, "AKIDEXAMPLE");
    EXPECT_EQ(options.Connection.SecretKey, Utf8ToAnsi("wJalr/K7+x;密"));
    EXPECT_EQ(options.Connection.AddressStyle, TS3AddressStyle::Path);
    EXPECT_EQ(options.Prefix, Utf8ToAnsi("备份/"));
    EXPECT_EQ(options.Keep, 14);
    EXPECT_EQ(options.LinkDays, 3);
    EXPECT_EQ(options.MailArchive, TMailArchive::Never);

    // Saved again unchanged, the section stays byte for byte (its cipher included).
    const std::string saved = ReadFile(path_);
    TconfigForm reopened(nullptr, path_);
    EXPECT_EQ(reopened.edtSecretKey->text(), Q("wJalr/K7+x;密"));
    EXPECT_EQ(reopened.edtPrefix->text(), Q("备份/"));
    EXPECT_EQ(reopened.cbMailArchive->currentData().toString(), "never");
    reopened.show();
    reopened.btnOk->click();
    const std::string again = ReadFile(path_);
    // Only the text from [Storage] to the end is compared. Its bytes must be identical after an
    // unchanged save, the secret's cipher text included.
    EXPECT_EQ(again.substr(again.find("[Storage]")), saved.substr(saved.find("[Storage]")));
}

// Keys the dialog has no box for, and a value its lists do not know, survive a save.
TEST_F(ConfigFormTest, StorageKeysWithoutABoxAreKept) {
    // The file has keys with no box in the dialog (AllowHttp, Verify, CAFile) and a capitalised
    // MailArchive value, which the list shows as "always". After a save that changes only Keep,
    // Load still sees every one of them.
    std::ofstream(path_) << "[Storage]\nBucket=b-1\nEndpoint=http://minio.lan:9000\nAllowHttp=1\nVerify=0\n"
                            "CAFile=/etc/hostname\nAccessKey=k\nSecretKey="
                         << CipherText("s", SmtpPasswordKey, true) << "\nMailArchive=Always\n";
    TconfigForm form(nullptr, path_);
    EXPECT_EQ(form.cbMailArchive->currentData().toString(), "always");
    form.edtKeep->setText("2");
    form.show();
    form.btnOk->click();
    ASSERT_EQ(form.result(), QDialog::Accepted) << (errors_.empty() ? "" : errors_[0]);
    TSettingsAccessor accessor;
    accessor.Path = path_;
    const TStorageOptions options = TStorageSettings(accessor).Load();
    EXPECT_TRUE(options.Connection.AllowHttp);
    EXPECT_FALSE(options.Connection.Verify);
    EXPECT_EQ(options.Connection.CAFile, "/etc/hostname");
    EXPECT_EQ(options.Keep, 2);
    EXPECT_EQ(options.MailArchive, TMailArchive::Always);
}

// Values a cycle could not use are refused on OK, naming the key: nothing is
// written and the dialog stays open.
TEST_F(ConfigFormTest, UnusableStorageValuesAreRefusedAndNothingWritten) {
    struct TCase {
        const char* Name;
        std::function<void(TconfigForm&)> Change;
        const char* Says;
    };
    // Each case breaks one box of an otherwise valid fill. The single error must contain the
    // case's text, and the Keep and LinkDays cases name the key and section. An endpoint using
    // plain http is refused with a message mentioning loopback.
    const TCase cases[] = {
        {"keep", [](TconfigForm& f) { f.edtKeep->setText(Q("全部")); }, "Keep in section Storage"},
        {"link days", [](TconfigForm& f) { f.edtLinkDays->setText("8"); }, "LinkDays in section Storage"},
        {"plain http", [](TconfigForm& f) { f.edtEndpoint->setText("http://s3.example.com"); }, "loopback"},
        {"no secret", [](TconfigForm& f) { f.edtSecretKey->setText(""); }, "SecretKey in section Storage is required"},
        {"no endpoint", [](TconfigForm& f) { f.edtEndpoint->setText(""); }, "Endpoint in section Storage is required"},
    };
    // The file holds only [Option], and the SMTP server box is changed in every case. An unchanged
    // file therefore shows that no part of the save was written, not even [Option].
    std::ofstream(path_) << "[Option]\nSmtpServer=old\n";
    const std::string before = ReadFile(path_);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        errors_.clear();
        TconfigForm form(nullptr, path_);
        FillStorage(form, "backups", "https://s3.example.com", "AKIDEXAMPLE", "secret");
        form.edtSmtpServer->setText("new");
        c.Change(form);
        form.show();
        form.btnOk->click();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_NE(errors_[0].find(c.Says), std::string::npos) << errors_[0];
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(ReadFile(path_), before);
    }
}

// An undecipherable SecretKey is reported once, naming the key and section. The other storage
// boxes still fill, and only the secret stays empty.
TEST_F(ConfigFormTest, AnUndecipherableSecretIsReportedAndOnlyItsBoxStaysEmpty) {
    std::ofstream(path_) << "[Storage]\nBucket=backups\nEndpoint=https://s3.example.com\nAccessKey=k\nSecretKey=QQ\n";
    TconfigForm form(nullptr, path_);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("SecretKey in section Storage cannot be deciphered"), std::string::npos) << errors_[0];
    EXPECT_EQ(form.edtBucket->text(), "backups");
    EXPECT_EQ(form.edtAccessKey->text(), "k");
    EXPECT_EQ(form.edtSecretKey->text(), "");
}

// "测试" runs the check of quorvelctl storage test with the boxes' values
// (unsaved) against the real gateway and shows its result.
class ConfigFormStorageGatewayTest : public ConfigFormMailTest {
protected:
    void SetUp() override {
        // The skip check runs before the base SetUp, so a skipped test never creates its folder.
        if (const std::string reason = Gateway.SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
        ConfigFormMailTest::SetUp();
    }
    // The gateway peer supplies the endpoint, bucket and credentials used by the cases.
    TS3GatewayPeer Gateway;
};

TEST_F(ConfigFormStorageGatewayTest, TheTestButtonChecksTheBucketWithTheBoxesValues) {
    std::ofstream(path_) << "[Option]\nSmtpServer=mail\n";
    const std::string before = ReadFile(path_);
    // The process id in the prefix keeps concurrent runs apart in the shared bucket.
    const std::string prefix = "form-" + std::to_string(::getpid()) + "/";
    TconfigForm form(nullptr, path_);
    form.show();
    struct TCase {
        const char* Name;
        std::string Bucket, Secret;
        unsigned Icon;
        std::string Says;
    };
    // A success names the s3 URL with the prefix and the start of a check object's name. A wrong
    // secret and a missing bucket carry the gateway's error code. An empty bucket gives a message
    // asking for one. Only the start of each text is compared, because the success text goes on
    // past the object name's start.
    const TCase cases[] = {
        {"works", Gateway.Bucket(), Gateway.SecretKey(), MB_ICONINFORMATION,
         "对象存储测试成功：s3://" + Gateway.Bucket() + "/" + prefix + ".quorvel-check-"},
        {"wrong secret", Gateway.Bucket(), "not-the-secret", MB_ICONERROR,
         "对象存储测试失败：写入测试对象失败：SignatureDoesNotMatch"},
        {"missing bucket", "no-such-bucket-here", Gateway.SecretKey(), MB_ICONERROR,
         "对象存储测试失败：写入测试对象失败：NoSuchBucket"},
        {"no bucket", "", Gateway.SecretKey(), MB_ICONERROR, "对象存储测试失败：请填写存储桶名称"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        boxes_.clear();
        FillStorage(form, c.Bucket, Gateway.Endpoint(), Gateway.AccessKey(), c.Secret, prefix.c_str());
        form.btnTestStorage->click();
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].first.rfind(c.Says, 0), 0u) << boxes_[0].first;
        EXPECT_EQ(boxes_[0].second & MB_ICONMASK, c.Icon);
        // The secret key must never appear in any box text, whatever the outcome.
        EXPECT_EQ(boxes_[0].first.find(Gateway.SecretKey()), std::string::npos);
        EXPECT_TRUE(form.isVisible()) << "the dialog stays open";
    }
    EXPECT_EQ(ReadFile(path_), before) << "nothing is saved";
    TS3Config config;
    config.Endpoint = Gateway.Endpoint();
    config.Bucket = Gateway.Bucket();
    config.AccessKey = Gateway.AccessKey();
    config.SecretKey = Gateway.SecretKey();
    // The prefix lists empty after all the cases, so the successful check removed its test object.
    EXPECT_TRUE(TS3Client(config).List(prefix).empty()) << "the test object was deleted";
    EXPECT_TRUE(errors_.empty());
}

// The about box has a fixed size. Its version text must equal both GetVersionText() and "V"
// followed by QUORVEL_VERSION, and the website label must show the publisher's site with an
// underline and a pointing-hand cursor.
TEST(AboutBoxTest, ShowsTitleVersionDescriptionAndLink) {
    TestApplication();
    TAboutBox box(nullptr);
    EXPECT_EQ(box.windowTitle(), Q("关于"));
    EXPECT_EQ(box.ProductName->text(), Q("SQL Server数据库备份工具"));
    EXPECT_EQ(box.ProductName->font().pixelSize(), 20);
    EXPECT_FALSE(box.TitleFontFamily().isEmpty());
    EXPECT_EQ(box.Version->text().toStdString(), AnsiToUtf8(GetVersionText()));
    EXPECT_EQ(box.Version->text().toStdString(), std::string("V") + QUORVEL_VERSION); // the project's version
    EXPECT_EQ(box.Comments->text(), Q("    对SQL Server 数据库自动备份，压缩后发到您的邮箱。让您的数据高枕无忧。"));
    EXPECT_TRUE(box.Comments->wordWrap());
    EXPECT_EQ(box.lblWebsite->text().toStdString(), PublisherWebSite());
    EXPECT_TRUE(box.lblWebsite->font().underline());
    EXPECT_EQ(box.lblWebsite->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(box.OKButton->text(), Q("确定"));
    EXPECT_EQ(box.minimumSize(), box.maximumSize()); // fixed size
    box.show();
    box.OKButton->click();
    EXPECT_EQ(box.result(), QDialog::Accepted);
}

} // namespace
