// quorvelctl config oauth-login as an administrator runs it on a server
// without a desktop, against a real authorization server (oidc-provider over
// HTTPS with the test CA): the printed address and code, the person's approval
// at the server's pages, the refresh token stored enciphered, and a mail sent
// with it through an SMTP server that checks the token.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "mail/OAuthClient.h"
#include "platform/IniFile.h"
#include "settings/StringCipher.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ShellRun.h"

namespace {

using namespace std::chrono_literals;

class CtlOAuthLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = std::make_unique<TOAuthPeer>(); }
    static void TearDownTestSuite() { peer_.reset(); }
    static TOAuthPeer& Peer() { return *peer_; }

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quorvel-ctl-oauth-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "config.ini").string();
        std::filesystem::remove(path_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Section OAuth for one of the peer's clients; `device`: with its device endpoint.
    void WriteOAuth(const std::string& clientId, bool device) const {
        const std::pair<const char*, std::string> keys[] = {
            {"Provider", "custom"},
            {"Flow", "refresh_token"},
            {"ClientId", clientId},
            {"TokenURL", Peer().TokenURL()},
            {"DeviceURL", device ? Peer().DeviceURL() : ""},
            {"AuthorizeURL", Peer().AuthorizeURL()},
            {"Scope", Peer().Scope() + " offline_access"},
            {"CAFile", Peer().CAFile()},
        };
        for (const auto& [key, value] : keys) Set("OAuth", key, value);
    }
    void Set(const std::string& section, const std::string& key, const std::string& value) const {
        ASSERT_TRUE(WritePrivateProfileString(section, key, value, path_));
    }
    std::string Stored(const std::string& key) const { return GetPrivateProfileString("OAuth", key, "", path_); }

    TChildOptions Login() const {
        return {.Argv = {std::string(QUORVEL_BINARY_DIR) + "/app/quorvelctl/quorvelctl", "config", "oauth-login", path_},
                .CaptureErr = true,
                .NoInput = true};
    }
    // The first output line that starts with `prefix`, without it.
    static std::string LineAfter(TChildProcess& ctl, const std::string& prefix) {
        for (std::string line; !(line = ctl.ReadLine(15s)).empty();)
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        return {};
    }

    static inline std::unique_ptr<TOAuthPeer> peer_;
    std::filesystem::path dir_;
    std::string path_;
};


// The device login, then a mail with the stored token through an SMTP server
// that checks it at the authorization server.
TEST_F(CtlOAuthLoginTest, DeviceLoginStoresTheRefreshTokenAndTheMailGoes) {
    TSmtpSpoolOptions smtpOptions;
    smtpOptions.Tls = "starttls";
    smtpOptions.CertFile = TTestCertificates::Get().Cert("localhost");
    smtpOptions.KeyFile = TTestCertificates::Get().Key("localhost");
    smtpOptions.Mechanism = "XOAUTH2";
    Peer().UseForTokenChecks(smtpOptions);
    TSmtpSpoolServer smtp(smtpOptions);
    WriteOAuth(TOAuthPeer::DeviceClientId(), true);
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"SmtpServer", "localhost"}, {"SmtpPort", std::to_string(smtp.Port())}, {"SmtpName", Peer().Account()},
             {"SmtpUser", Peer().Account()}, {"SmtpSecurity", "starttls"}, {"SmtpCAFile", Peer().CAFile()}})
        Set("Option", key, value);

    TChildProcess ctl(Login());
    const std::string address = LineAfter(ctl, "请在任意设备的浏览器中打开 ");
    const std::string code = LineAfter(ctl, "输入代码：");
    EXPECT_EQ(address, Peer().Issuer() + "/device");
    ASSERT_FALSE(code.empty()) << ctl.Out << ctl.Err;
    Peer().ApproveDevice(code);
    ASSERT_EQ(ctl.Wait(30s), 0) << ctl.Out << ctl.Err;
    EXPECT_NE(ctl.Out.find("登录成功"), std::string::npos) << ctl.Out;

    const std::string stored = Stored("RefreshToken");
    const std::string token = CipherText(stored, SmtpPasswordKey, false);
    ASSERT_FALSE(token.empty());
    EXPECT_NE(stored, token);
    EXPECT_EQ((ctl.Out + ctl.Err).find(token), std::string::npos) << "the refresh token was printed";
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::others_all, std::filesystem::perms::none);

    const TShellRun mail =
        RunShell(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelctl/quorvelctl config test-mail '" + path_ + "' 2>&1");
    ASSERT_EQ(mail.Status, 0) << mail.Out;
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(smtp.Messages()[0].From, Peer().Account());
    // The send refreshed the token, and the server rotated it: the new one is stored.
    EXPECT_NE(CipherText(Stored("RefreshToken"), SmtpPasswordKey, false), token);
}

// The loopback login: the address to open is printed, the browser comes back
// to 127.0.0.1 with the code.
TEST_F(CtlOAuthLoginTest, LoopbackLoginStoresTheRefreshToken) {
    WriteOAuth(TOAuthPeer::NativeClientId(), false);
    TChildProcess ctl(Login());
    const std::string address = LineAfter(ctl, Peer().AuthorizeURL());
    ASSERT_FALSE(address.empty()) << ctl.Out << ctl.Err;
    EXPECT_NE(ctl.Out.find("ssh -L "), std::string::npos) << ctl.Out;
    (void)Peer().CompleteAuthorization(Peer().AuthorizeURL() + address);
    ASSERT_EQ(ctl.Wait(30s), 0) << ctl.Out << ctl.Err;
    const std::string token = CipherText(Stored("RefreshToken"), SmtpPasswordKey, false);
    ASSERT_FALSE(token.empty());
    TOAuthEndpoint endpoint;
    endpoint.TokenURL = Peer().TokenURL();
    endpoint.ClientId = TOAuthPeer::NativeClientId();
    endpoint.CAFile = Peer().CAFile();
    EXPECT_FALSE(RequestRefresh(endpoint, token).AccessToken.empty());
}

// Ctrl-C while it waits for the browser: it ends at once, cleanly, and
// nothing is stored.
TEST_F(CtlOAuthLoginTest, InterruptEndsTheWait) {
    WriteOAuth(TOAuthPeer::NativeClientId(), false);
    Set("OAuth", "RefreshToken", CipherText("earlier", SmtpPasswordKey, true));
    const std::string before = Stored("RefreshToken");
    TChildProcess ctl(Login());
    ASSERT_TRUE(ctl.WaitForOutput("Ctrl-C", 15s)) << ctl.Out << ctl.Err;
    const auto start = std::chrono::steady_clock::now();
    ctl.Signal(SIGINT);
    EXPECT_EQ(ctl.Wait(5s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(ctl.EndSignal(), 0);
    EXPECT_NE(ctl.Err.find("已取消登录"), std::string::npos) << ctl.Err;
    EXPECT_EQ(Stored("RefreshToken"), before);
}

// Refusals: what is wrong, from the provider or from the settings, and what
// to do; nothing is stored.
TEST_F(CtlOAuthLoginTest, FailuresSayWhatIsWrong) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> oauth; // on top of a device client's section
        std::string inOutput;
    } cases[] = {
        {"no provider", {{"Provider", ""}}, "has no Provider"},
        {"client credentials need no login",
         {{"Flow", "client_credentials"}, {"ClientSecret", CipherText("app secret", SmtpPasswordKey, true)}},
         "Flow=client_credentials needs no login"},
        {"unknown client", {{"ClientId", "nobody"}}, "invalid_client: "},
        {"certificate of an unknown CA", {{"CAFile", ""}}, "certificate"},
        {"plain http", {{"DeviceURL", "http://127.0.0.1:1/device/auth"}}, "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        WriteOAuth(TOAuthPeer::DeviceClientId(), true);
        for (const auto& [key, value] : c.oauth) Set("OAuth", key, value);
        TChildProcess ctl(Login());
        EXPECT_EQ(ctl.Wait(30s), 1) << ctl.Out << ctl.Err;
        EXPECT_NE(ctl.Err.find(c.inOutput), std::string::npos) << ctl.Err;
        EXPECT_EQ(Stored("RefreshToken"), "");
    }
    TChildProcess missing({.Argv = {std::string(QUORVEL_BINARY_DIR) + "/app/quorvelctl/quorvelctl", "config", "oauth-login",
                                    (dir_ / "none.ini").string()},
                           .CaptureErr = true,
                           .NoInput = true});
    EXPECT_EQ(missing.Wait(10s), 1);
    EXPECT_NE(missing.Err.find("No such file"), std::string::npos) << missing.Err;
}

} // namespace
