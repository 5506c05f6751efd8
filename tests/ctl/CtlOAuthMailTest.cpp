// quorvelctl with OAuth logins, run as administrators run it: the client
// secret set from standard input or a file, the test mail and quorvelctl mail
// logging in with tokens of the test authorization server, and the SMTP
// server checking each token there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/AnsiString.h"
#include "platform/Files.h"
#include "platform/SettingsAccessor.h"
#include "settings/OAuthSettings.h"
#include "settings/StringCipher.h"
#include "tests/mail/OAuthDeviceLogin.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TestCertificates.h"
#include "tests/support/ShellRun.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
    int Status;
    std::string Output; // stdout and stderr
};

class CtlOAuthMailTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvel-ctl-oauth-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        config_ = (dir_ / "config.ini").string();
        settings_.Path = config_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // quorvelctl with `arguments` (shell-quoted), `input` on its standard input.
    TRun Ctl(const std::string& arguments, const std::string& input = "") {
        const std::string in = (dir_ / "stdin").string();
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
        const TShellRun run = RunShell(std::string("timeout 60 ") + QUORVEL_BINARY_DIR + "/app/quorvelctl/quorvelctl " +
                                       arguments + " <'" + in + "' 2>&1");
        return {run.Status, run.Out};
    }

    // Section Option for `smtp`, section OAuth for `auth` with `flow`.
    void WriteConfig(const TSmtpSpoolServer& smtp, const TOAuthPeer& auth, const std::string& flow) {
        const std::string client =
            flow == "client_credentials" ? TOAuthPeer::AppClientId() : TOAuthPeer::DeviceClientId();
        // The client_credentials flow uses the application's client and the plain scope; any other
        // flow uses the device client and adds offline_access, so a scope S becomes "S
        // offline_access".
        const std::string scope = flow == "client_credentials" ? auth.Scope() : auth.Scope() + " offline_access";
        // The file is written with mode 0600; MailWithOAuthConfigSavesTheRotatedRefreshToken later
        // checks that quorvelctl's rewrite leaves exactly that mode.
        ASSERT_EQ(ReplaceFileContent(config_,
                                     "[Option]\nSmtpServer=localhost\nSmtpPort=" + std::to_string(smtp.Port()) +
                                         "\nSmtpName=backup@example.com\nSmtpUser=backup@example.com\nSmtpCAFile=" +
                                         TTestCertificates::Get().CA() + "\n[OAuth]\nProvider=custom\nFlow=" + flow +
                                         "\nClientId=" + client + "\nTokenURL=" + auth.TokenURL() + "\nScope=" + scope +
                                         "\nCAFile=" + auth.CAFile() + "\n",
                                     0600),
                  0);
    }

    // Builds the mail server's options: STARTTLS with the localhost certificate, only the
    // comma-separated `mechanisms` offered (for example "LOGIN,PLAIN"), and bearer tokens checked
    // against `auth`.
    static TSmtpSpoolOptions Spool(const TOAuthPeer& auth, const std::string& mechanisms) {
        TSmtpSpoolOptions o;
        o.Tls = "starttls";
        o.CertFile = TTestCertificates::Get().Cert("localhost");
        o.KeyFile = TTestCertificates::Get().Key("localhost");
        o.Mechanism = mechanisms;
        auth.UseForTokenChecks(o);
        return o;
    }

    // Keeps only the lines starting with "AUTH" or "CMD AUTH". The expectations show these as the
    // AUTH command received (with tls=1) and the login's result.
    static std::vector<std::string> AuthLines(TSmtpSpoolServer& smtp) {
        std::vector<std::string> lines;
        for (const std::string& line : smtp.LinesUntilClosed())
            if (line.rfind("AUTH", 0) == 0 || line.rfind("CMD AUTH", 0) == 0) lines.push_back(line);
        return lines;
    }

    fs::path dir_;
    std::string config_;
    TSettingsAccessor settings_;
};

// The client secret from standard input or a file, enciphered; never from
// the command line. The test mail then logs in with the application's token.
TEST_F(CtlOAuthMailTest, SetOAuthSecretThenTestMailWithClientCredentials) {
    TOAuthPeer auth;
    // Spool reads `auth`, so the OAuth peer has to exist before the mail server is built from it.
    TSmtpSpoolServer smtp(Spool(auth, "XOAUTH2"));
    WriteConfig(smtp, auth, "client_credentials");

    const TRun onCommandLine = Ctl("config set-oauth-secret '" + config_ + "' '" + TOAuthPeer::AppClientSecret() + "'");
    // Status 2 here is the same status the option conflicts in ClearErrorsBeforeAnySecretIsSent
    // get.
    EXPECT_EQ(onCommandLine.Status, 2);
    EXPECT_NE(onCommandLine.Output.find("on the command line is refused"), std::string::npos) << onCommandLine.Output;

    const std::string secretFile = (dir_ / "secret.txt").string();
    // The file ends in a newline, yet the stored value read back is "not the secret": the newline
    // is not part of the secret.
    std::ofstream(secretFile) << "not the secret\n";
    ASSERT_EQ(Ctl("config set-oauth-secret '" + config_ + "' --file '" + secretFile + "'").Status, 0);
    EXPECT_EQ(TOAuthSettings(settings_).ReadValues().ClientSecret, "not the secret");
    // "-" reads the secret from standard input and replaces the value taken from the file; the
    // empty output shows nothing is echoed.
    const TRun set = Ctl("config set-oauth-secret '" + config_ + "' -", TOAuthPeer::AppClientSecret() + "\n");
    ASSERT_EQ(set.Status, 0) << set.Output;
    EXPECT_EQ(set.Output, "");
    std::string text;
    ASSERT_TRUE(ReadWholeFile(config_, text));
    // Reading the raw text must not find the secret, while TOAuthSettings gives it back, so the
    // value is stored enciphered and deciphered on read.
    EXPECT_EQ(text.find(TOAuthPeer::AppClientSecret()), std::string::npos) << "stored in plain text";
    EXPECT_EQ(TOAuthSettings(settings_).ReadValues().ClientSecret, TOAuthPeer::AppClientSecret());

    const TRun sent = Ctl("config test-mail '" + config_ + "'");
    EXPECT_EQ(sent.Status, 0) << sent.Output;
    EXPECT_EQ(sent.Output, "测试邮件已发送到 backup@example.com\n");
    // One AUTH command over TLS with XOAUTH2, accepted, shows the application token passed the
    // server's check at the OAuth peer.
    EXPECT_EQ(AuthLines(smtp), (std::vector<std::string>{"CMD AUTH tls=1 XOAUTH2", "AUTH backup@example.com ok XOAUTH2"}));
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(smtp.Messages()[0].Subject, "Quorvel 测试邮件");
}

// quorvelctl mail with a person's refresh token: the token is refreshed, the
// rotated one saved in the settings file (still private), the mail sent.
TEST_F(CtlOAuthMailTest, MailWithOAuthConfigSavesTheRotatedRefreshToken) {
    TOAuthPeer auth;
    TSmtpSpoolServer smtp(Spool(auth, "OAUTHBEARER"));
    WriteConfig(smtp, auth, "refresh_token");
    // DeviceLogin gets a refresh token from the peer, and it is stored in config_ so that mail
    // --oauth-config starts from it.
    const std::string first = DeviceLogin(auth);
    TOAuthSettings(settings_).SetRefreshToken(first);

    const TRun run = Ctl("mail --server localhost --port " + std::to_string(smtp.Port()) + " --ca-file '" +
                         TTestCertificates::Get().CA() + "' --user backup@example.com --oauth-config '" + config_ +
                         "' --from backup@example.com --to ops@example.com --subject nightly");
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("Message accepted by localhost"), std::string::npos) << run.Output;
    EXPECT_EQ(AuthLines(smtp),
              (std::vector<std::string>{"CMD AUTH tls=1 OAUTHBEARER", "AUTH backup@example.com ok OAUTHBEARER"}));
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(smtp.Messages()[0].Recipients, std::vector<std::string>{"ops@example.com"});

    const std::string rotated = TOAuthSettings(settings_).ReadValues().RefreshToken;
    EXPECT_FALSE(rotated.empty());
    // A value that differs from `first` shows the peer issued a new refresh token and quorvelctl
    // wrote it back.
    EXPECT_NE(rotated, first);
    struct stat st {};
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Six wrong setups must fail before any secret or token is used. The server offers only LOGIN and
// PLAIN, and the client secret is already stored, so any failure is caused by the case itself.
TEST_F(CtlOAuthMailTest, ClearErrorsBeforeAnySecretIsSent) {
    TOAuthPeer auth;
    TSmtpSpoolServer smtp(Spool(auth, "LOGIN,PLAIN"));
    WriteConfig(smtp, auth, "client_credentials");
    TOAuthSettings(settings_).SetClientSecret(TOAuthPeer::AppClientSecret());
    const std::string mail = "mail --server localhost --port " + std::to_string(smtp.Port()) + " --ca-file '" +
                             TTestCertificates::Get().CA() + "' --from backup@example.com --to ops@example.com ";
    const std::string noProvider = (dir_ / "no-oauth.ini").string();
    // This settings file has an Option section but no OAuth section, so Provider reads as empty.
    std::ofstream(noProvider) << "[Option]\nSmtpServer=localhost\n";
    struct Case {
        std::string Arguments;
        int Status;
        std::string Output;
    };
    // Output is matched as a substring. The first case alone checks the offered mechanisms in
    // parentheses. Status 2 marks conflicting or missing options, and 1 marks failures found while
    // running.
    const Case cases[] = {
        {"config test-mail '" + config_ + "'", 1,
         "quorvelctl: OAuth login impossible: the mail server offers neither XOAUTH2 nor OAUTHBEARER (it offers: LOGIN "
         "PLAIN)"},
        {mail + "--user backup@example.com --oauth-config '" + config_ + "'", 1,
         "quorvelctl: OAuth login impossible: the mail server offers neither XOAUTH2 nor OAUTHBEARER"},
        {mail + "--user backup@example.com --oauth-config '" + config_ + "' --password-file -", 2,
         "mail: --oauth-config logs in with a token, --password-file with a password: give one"},
        {mail + "--oauth-config '" + config_ + "'", 2, "mail: --oauth-config needs --user (the mailbox's address)"},
        {mail + "--user backup@example.com --oauth-config '" + noProvider + "'", 1,
         "has no OAuth login: Provider in section OAuth is empty"},
        {mail + "--user backup@example.com --oauth-config /nonexistent/config.ini", 1,
         "Cannot open file \"/nonexistent/config.ini\". No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Arguments);
        // "secret\n" on standard input serves the --password-file - case; the other cases do not
        // read it.
        const TRun run = Ctl(c.Arguments, "secret\n");
        EXPECT_EQ(run.Status, c.Status) << run.Output;
        EXPECT_NE(run.Output.find(c.Output), std::string::npos) << run.Output;
    }
    EXPECT_TRUE(smtp.Messages().empty());
    // No TOKEN event at the peer shows that none of the cases asked for a token.
    EXPECT_TRUE(auth.Events("TOKEN").empty()) << "a token was fetched";
    // The AUTH command has to be absent from the server's log, not just unsuccessful.
    for (const std::string& line : smtp.LinesUntilClosed(500))
        EXPECT_NE(line.rfind("CMD AUTH", 0), 0u) << line;
}

} // namespace
