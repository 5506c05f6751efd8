// The OAuth group of the mail server settings dialog, driven offscreen: its
// boxes written to section OAuth (the secret enciphered) only when changed,
// and the login button running a device login against a real authorization
// server (oidc-provider) while the dialog stays responsive.
#include <filesystem>
#include <fstream>
#include <future>

#include <QApplication>
#include <gtest/gtest.h>

#include "mail/OAuthClient.h"
#include "platform/ExceptionReport.h"
#include "platform/MessageBox.h"
#include "platform/SettingsAccessor.h"
#include "settings/StringCipher.h"
#include "settings/forms/ConfigForm.h"
#include "settings/forms/OAuthLoginWindow.h"
#include "tests/app/QtTestEnvironment.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/peers/SmtpSpoolServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a QString from a UTF-8 literal, so the CJK texts compare correctly.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Lets the event loop run until `done` or the limit; false on the limit.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // The deadline uses the steady clock, so a change to the wall clock cannot stretch or cut the
    // wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Handles pending events for up to 20 ms, then sleeps 5 ms. `done` is checked before each
        // round, so a condition already true returns at once without handling any events.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each test gets a fresh folder named by pid and test name, with a config.ini that both the dialog
// and `accessor_` use. Exception reports and message boxes are captured instead of shown.
class ConfigFormOAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication();
        folder_ = fs::temp_directory_path() / ("quorvel-config-oauth-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = (folder_ / "config.ini").string();
        // Points the accessor at the same file the dialogs open, so Stored reads what they wrote.
        accessor_.Path = path_;
    }
    void TearDown() override { fs::remove_all(folder_); }
    // "<missing>" marks a key that was never written.
    AnsiString Stored(const char* key) const { return accessor_.ReadString("OAuth", key, "<missing>"); }
    // Selects by item data, not by the visible text; a value not in the box gives index -1 and
    // leaves no selection.
    static void Choose(QComboBox* box, const char* value) { box->setCurrentIndex(box->findData(QString::fromLatin1(value))); }

    fs::path folder_;
    std::string path_;
    TSettingsAccessor accessor_;
    std::vector<std::string> errors_;
    std::vector<std::string> boxes_;
    // Each report is kept as UTF-8 in `errors_`.
    TScopedExceptionHandler errorHandler_{[this](const AnsiString& m) { errors_.push_back(AnsiToUtf8Lenient(m)); }};
    // Every box is recorded and answered with IDOK, so no test waits on a dialog.
    TScopedMessageBoxHandler boxHandler_{[this](const AnsiString& text, const AnsiString&, unsigned) -> int {
        boxes_.push_back(AnsiToUtf8Lenient(text));
        return IDOK;
    }};
};

TEST_F(ConfigFormOAuthTest, BoxesAreSavedOnlyWhenChangedAndReadBack) {
    {
        // Each dialog is scoped, so it is destroyed before the next one opens the same file.
        TconfigForm form(nullptr, path_);
        EXPECT_EQ(form.grpOAuth->title(), Q("OAuth 登录"));
        EXPECT_EQ(form.cbOAuthProvider->currentData().toString(), "");
        EXPECT_EQ(form.lblOAuthState->text(), Q("未登录"));
        EXPECT_EQ(form.edtOAuthClientSecret->echoMode(), QLineEdit::Password);
        form.btnOk->click();
        EXPECT_EQ(Stored("Provider"), "<missing>") << "untouched, the section is not written";
    }
    {
        TconfigForm form(nullptr, path_);
        Choose(form.cbOAuthProvider, "microsoft");
        form.edtOAuthTenant->setText("contoso.onmicrosoft.com");
        Choose(form.cbOAuthFlow, "client_credentials");
        form.edtOAuthClientId->setText("11111111-2222-3333-4444-555555555555");
        // Non-ASCII characters check that the secret survives enciphering and the ANSI round trip.
        form.edtOAuthClientSecret->setText(Q("密钥~secret"));
        form.btnOk->click();
        ASSERT_EQ(form.result(), QDialog::Accepted);
    }
    EXPECT_EQ(Stored("Provider"), "microsoft");
    EXPECT_EQ(Stored("Tenant"), "contoso.onmicrosoft.com");
    EXPECT_EQ(Stored("Flow"), "client_credentials");
    EXPECT_EQ(Stored("ClientId"), "11111111-2222-3333-4444-555555555555");
    // Deciphering with false must give back exactly the ANSI form of what was typed.
    EXPECT_EQ(CipherText(Stored("ClientSecret"), SmtpPasswordKey, false), Utf8ToAnsi("密钥~secret"));

    TconfigForm reopened(nullptr, path_);
    EXPECT_EQ(reopened.cbOAuthProvider->currentData().toString(), "microsoft");
    EXPECT_EQ(reopened.edtOAuthTenant->text(), "contoso.onmicrosoft.com");
    EXPECT_EQ(reopened.cbOAuthFlow->currentData().toString(), "client_credentials");
    // The reopened dialog shows the secret deciphered.
    EXPECT_EQ(reopened.edtOAuthClientSecret->text(), Q("密钥~secret"));
    // Values a send could not use are refused before anything is written.
    const AnsiString before = Stored("ClientSecret");
    // With both emptied, OK must refuse. There is exactly one error report, which names ClientId,
    // and the stored secret stays unchanged.
    reopened.edtOAuthClientSecret->setText("");
    reopened.edtOAuthClientId->setText("");
    reopened.btnOk->click();
    EXPECT_NE(reopened.result(), QDialog::Accepted);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("ClientId"), std::string::npos) << errors_[0];
    EXPECT_EQ(Stored("ClientSecret"), before);
    // A login is of no use to an application's own secret.
    reopened.edtOAuthClientId->setText("11111111-2222-3333-4444-555555555555");
    reopened.edtOAuthClientSecret->setText("s");
    // With client_credentials and a secret filled in, the button only shows a message box and
    // opens no login window.
    reopened.btnOAuthLogin->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].find("不需要登录"), std::string::npos) << boxes_[0];
    EXPECT_EQ(reopened.FOAuthLogin, nullptr);
}

// The login button: a device login in its own window while the dialog's loop
// keeps running; the refresh token is written by "确定", not before.
TEST_F(ConfigFormOAuthTest, LoginButtonRunsADeviceLoginKeptUntilOk) {
    TOAuthPeer peer;
    // Scope adds offline_access so that the authorization server issues a refresh token.
    const std::pair<const char*, std::string> keys[] = {
        {"Provider", "custom"},
        {"ClientId", TOAuthPeer::DeviceClientId()},
        {"TokenURL", peer.TokenURL()},
        {"DeviceURL", peer.DeviceURL()},
        {"Scope", peer.Scope() + " offline_access"},
        {"CAFile", peer.CAFile()},
    };
    for (const auto& [key, value] : keys) accessor_.WriteString("OAuth", key, value);

    // Cancel comes first and must store nothing, so the token checked after the loop can only come
    // from the round ended with OK.
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "确定" : "取消");
        TconfigForm form(nullptr, path_);
        form.show();
        form.btnOAuthLogin->click();
        ASSERT_NE(form.FOAuthLogin, nullptr);
        TOAuthLoginWindow& window = *form.FOAuthLogin;
        EXPECT_TRUE(window.isVisible());
        // Waits for the user code or for the login to end early; on timeout the prompt text
        // explains why.
        ASSERT_TRUE(SpinUntil([&] { return !window.edtCode->text().isEmpty() || window.State() != TOAuthLoginWindow::TState::Running; }))
            << window.lblPrompt->text().toStdString();
        // The address with the code in it, where the provider gives one.
        EXPECT_EQ(window.edtAddress->text().toStdString(), peer.Issuer() + "/device?user_code=" + window.edtCode->text().toStdString());
        // The person approves on another device while the dialog keeps running.
        auto person = std::async(std::launch::async, [&, code = window.edtCode->text().toStdString()] { peer.ApproveDevice(code); });
        // Events keep flowing while the peer approves, so the window's polling result can arrive.
        ASSERT_TRUE(SpinUntil([&] { return window.State() != TOAuthLoginWindow::TState::Running; }));
        // get() rethrows any failure of the approval thread.
        person.get();
        ASSERT_EQ(window.State(), TOAuthLoginWindow::TState::Succeeded) << window.lblPrompt->text().toStdString();
        EXPECT_EQ(window.btnClose->text(), Q("关闭"));
        EXPECT_EQ(form.lblOAuthState->text(), Q("已登录，按“确定”保存"));
        EXPECT_EQ(Stored("RefreshToken"), "<missing>") << "nothing written before 确定";
        window.btnClose->click();
        (ok ? form.btnOk : form.btnCancel)->click();
        if (!ok) {
            EXPECT_EQ(Stored("RefreshToken"), "<missing>");
        }
    }
    // The stored token is enciphered. Deciphered, it must be accepted by the token endpoint for a
    // new access token.
    const std::string token = CipherText(Stored("RefreshToken"), SmtpPasswordKey, false);
    ASSERT_FALSE(token.empty());
    TOAuthEndpoint endpoint;
    endpoint.TokenURL = peer.TokenURL();
    endpoint.ClientId = TOAuthPeer::DeviceClientId();
    endpoint.CAFile = peer.CAFile();
    EXPECT_FALSE(RequestRefresh(endpoint, token).AccessToken.empty());
    // A fresh dialog finds the stored token and shows "已登录".
    EXPECT_EQ(TconfigForm(nullptr, path_).lblOAuthState->text(), Q("已登录"));
    EXPECT_TRUE(errors_.empty());
}

// Closing the login window ends the login at once (the poll is cancelled).
TEST_F(ConfigFormOAuthTest, ClosingTheLoginWindowEndsTheLogin) {
    TOAuthPeer peer;
    accessor_.WriteString("OAuth", "Provider", "custom");
    accessor_.WriteString("OAuth", "ClientId", TOAuthPeer::DeviceClientId());
    accessor_.WriteString("OAuth", "TokenURL", peer.TokenURL());
    accessor_.WriteString("OAuth", "DeviceURL", peer.DeviceURL());
    accessor_.WriteString("OAuth", "CAFile", peer.CAFile());
    TconfigForm form(nullptr, path_);
    form.show();
    form.btnOAuthLogin->click();
    TOAuthLoginWindow& window = *form.FOAuthLogin;
    // A shown code means the polling has started.
    ASSERT_TRUE(SpinUntil([&] { return !window.edtCode->text().isEmpty(); }));
    const auto start = std::chrono::steady_clock::now();
    window.btnClose->click();
    ASSERT_TRUE(SpinUntil([&] { return window.State() != TOAuthLoginWindow::TState::Running; }, 5s));
    // Closing must end the login in under 2 s, within the 5 s allowed for the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // A closed login counts as Failed, and the dialog falls back to "未登录".
    EXPECT_EQ(window.State(), TOAuthLoginWindow::TState::Failed);
    EXPECT_EQ(form.lblOAuthState->text(), Q("未登录"));
}

// "发送测试邮件" with the OAuth boxes' values (not saved): the application's
// own secret gets a token, which an SMTP server checks at the authorization
// server before it takes the mail.
TEST_F(ConfigFormOAuthTest, TestMailLogsInWithATokenFromTheBoxes) {
    TOAuthPeer peer;
    TSmtpSpoolOptions smtpOptions;
    // STARTTLS with a localhost certificate, taking only XOAUTH2, with tokens checked at the peer.
    smtpOptions.Tls = "starttls";
    smtpOptions.CertFile = TTestCertificates::Get().Cert("localhost");
    smtpOptions.KeyFile = TTestCertificates::Get().Key("localhost");
    smtpOptions.Mechanism = "XOAUTH2";
    peer.UseForTokenChecks(smtpOptions);
    TSmtpSpoolServer smtp(smtpOptions);
    // The SMTP connection and the token requests both trust the peer's CA file.
    accessor_.WriteString("Option", "SmtpCAFile", peer.CAFile());
    accessor_.WriteString("OAuth", "TokenURL", peer.TokenURL());
    accessor_.WriteString("OAuth", "Scope", peer.Scope());
    accessor_.WriteString("OAuth", "CAFile", peer.CAFile());
    // The file's bytes before the test mail, compared afterwards to show nothing was saved.
    const std::string before = [&] { std::ifstream in(path_); return std::string(std::istreambuf_iterator<char>(in), {}); }();

    TconfigForm form(nullptr, path_);
    form.edtSmtpServer->setText("localhost");
    form.edtSmtpPort->setText(QString::number(smtp.Port()));
    form.cbSmtpSecurity->setCurrentIndex(form.cbSmtpSecurity->findData("starttls"));
    // The change handler is called directly as well, after the index is set.
    form.cbSmtpSecurityChange(form.cbSmtpSecurity->currentIndex());
    form.edtSmtpName->setText(QString::fromStdString(peer.Account()));
    form.edtSmtpUser->setText(QString::fromStdString(peer.Account()));
    Choose(form.cbOAuthProvider, "custom");
    Choose(form.cbOAuthFlow, "client_credentials");
    // The application's own client id and secret come only from the boxes; the file holds none.
    form.edtOAuthClientId->setText(QString::fromStdString(TOAuthPeer::AppClientId()));
    form.edtOAuthClientSecret->setText(QString::fromStdString(TOAuthPeer::AppClientSecret()));
    form.show();
    form.btnTestMail->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "测试邮件已发送到 " + peer.Account()) << boxes_[0];
    ASSERT_EQ(smtp.Messages().size(), 1u);
    // The SMTP server must have asked the peer about the token and found it active, waiting up to
    // the limit of 5000 that is passed.
    EXPECT_FALSE(peer.Events("INTROSPECT active=true", 5000).empty());
    const std::string after = [&] { std::ifstream in(path_); return std::string(std::istreambuf_iterator<char>(in), {}); }();
    EXPECT_EQ(after, before) << "the test saves nothing";
    EXPECT_TRUE(errors_.empty());
}

} // namespace
