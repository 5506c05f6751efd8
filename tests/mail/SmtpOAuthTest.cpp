// OAuth logins to the mail server, end to end: the settings file's section
// OAuth, tokens from a real authorization server (oidc-provider over HTTPS),
// and an SMTP server that checks each bearer token by introspection there.
// The client is set up as the cycle's mail step sets it up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mail/IdCoderMIME.h"
#include "mail/IdMessage.h"
#include "mail/IdSMTP.h"
#include "mail/OAuthClient.h"
#include "mail/OAuthTokenSource.h"
#include "pipeline/ArchiveMessage.h"
#include "pipeline/FailureNotice.h"
#include "pipeline/RunStatus.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "settings/OAuthSettings.h"
#include "settings/SmtpSetup.h"
#include "settings/StringCipher.h"
#include "tests/mail/OAuthDeviceLogin.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TestCertificates.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Mailbox = "backup@example.com";

std::string Count(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::to_string(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// How many of the authorization server's events start with `prefix`, read
// once `expected` of them arrived (its output comes through a pipe a little
// after the reply) or 5 s passed.
std::string EventCount(TOAuthPeer& peer, const std::string& prefix, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::size_t n = peer.Events(prefix).size();
        if (n >= expected || std::chrono::steady_clock::now() > deadline) return std::to_string(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class OAuthMailRig {
public:
    // `mechanisms`: what the SMTP server offers; `tls`: "starttls" or "none".
    OAuthMailRig(const std::string& mechanisms, const std::string& tls = "starttls")
        : smtp_(SpoolOptions(auth_, mechanisms, tls)) {
        dir_ = fs::temp_directory_path() / ("quorvel-oauth-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_));
        fs::create_directories(dir_);
        settings_.Path = (dir_ / "config.ini").string();
        const TTestCertificates& certs = TTestCertificates::Get();
        const std::string option = "[Option]\nSmtpServer=localhost\nSmtpPort=" + std::to_string(smtp_.Port()) +
                                   "\nSmtpName=" + Mailbox + "\nSmtpUser=" + Mailbox + "\nSmtpSecurity=auto\nSmtpCAFile=" +
                                   certs.CA() + "\n";
        EXPECT_EQ(ReplaceFileContent(settings_.Path, option, 0600), 0);
        TOAuthSettings oauth(settings_);
        for (const auto& [key, value] : std::vector<std::pair<const char*, std::string>>{
                 {"Provider", "custom"}, {"TokenURL", auth_.TokenURL()}, {"Scope", auth_.Scope()},
                 {"CAFile", auth_.CAFile()}})
            settings_.WriteString(TOAuthSettings::Section, key, value);
        TOAuthTokenSource::ClearCache();
    }
    ~OAuthMailRig() {
        TOAuthTokenSource::ClearCache();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void UseClientCredentials() {
        settings_.WriteString(TOAuthSettings::Section, "Flow", "client_credentials");
        settings_.WriteString(TOAuthSettings::Section, "ClientId", TOAuthPeer::AppClientId());
        TOAuthSettings(settings_).SetClientSecret(TOAuthPeer::AppClientSecret());
    }
    // Returns the refresh token the login stored.
    std::string UseRefreshToken() {
        settings_.WriteString(TOAuthSettings::Section, "Flow", "refresh_token");
        settings_.WriteString(TOAuthSettings::Section, "ClientId", TOAuthPeer::DeviceClientId());
        settings_.WriteString(TOAuthSettings::Section, "Scope", auth_.Scope() + " offline_access");
        const std::string refresh = DeviceLogin(auth_);
        TOAuthSettings(settings_).SetRefreshToken(refresh);
        return refresh;
    }

    // One mail over a connection of its own, as the cycle sends an archive.
    void Send(const std::string& subject) {
        TMailServerSettings values;
        TMailSettings(settings_).Load(values);
        TIdSMTP client;
        ApplyMailServerSettings(client, values);
        ApplyOAuthSettings(client, settings_);
        client.SetReadTimeoutMs(30000);
        client.Connect();
        TTaskRecord task;
        task.MailTopic = subject;
        task.ToMailAddr = "ops@example.com";
        TIdMessage message = MakeArchiveMessage(task, ParseSender(Mailbox), "", ToLocal(SystemClock().Now()));
        try {
            client.Send(message);
        } catch (...) {
            client.Disconnect();
            Collect();
            throw;
        }
        lastMechanism_ = client.LastOAuthMechanism;
        client.Disconnect();
        Collect();
    }

    // The SMTP server's login lines ("AUTH <user> ok|refused ...", "AUTH_ERROR_ANSWER ...") so far.
    std::vector<std::string> AuthLog() const { return Starting("AUTH"); }
    // The commands it heard so far ("CMD <VERB> tls=<0|1>...").
    std::vector<std::string> Commands() const { return Starting("CMD "); }

    std::string StoredRefreshToken() const { return TOAuthSettings(settings_).ReadValues().RefreshToken; }

    TOAuthPeer auth_;
    TSmtpSpoolServer smtp_;
    fs::path dir_;
    TSettingsAccessor settings_;
    TOAuthMechanism lastMechanism_ = omXOAuth2;

private:
    void Collect() {
        const std::vector<std::string> lines = smtp_.LinesUntilClosed();
        lines_.insert(lines_.end(), lines.begin(), lines.end());
    }
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : lines_)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    std::vector<std::string> lines_;

    static TSmtpSpoolOptions SpoolOptions(const TOAuthPeer& auth, const std::string& mechanisms,
                                          const std::string& tls) {
        const TTestCertificates& certs = TTestCertificates::Get();
        TSmtpSpoolOptions o;
        o.Tls = tls;
        o.CertFile = certs.Cert("localhost");
        o.KeyFile = certs.Key("localhost");
        o.Mechanism = mechanisms;
        auth.UseForTokenChecks(o);
        return o;
    }
    static inline int serial_ = 0;
};

struct TOAuthCase {
    std::string Name;
    std::string Offered;  // the SMTP server's AUTH methods
    TOAuthMechanism Used; // what the client must pick
    bool RefreshFlow;
};
void PrintTo(const TOAuthCase& c, std::ostream* os) { *os << c.Name; }

class SmtpOAuthSendTest : public testing::TestWithParam<TOAuthCase> {};

// Three mails: the first fetches a token, the second reuses it, then every
// access token is made void at the server and the third is refused once,
// renews its token and is sent. With a refresh token each renewal rotates it
// and the new one is in the settings file at once, the file private.
TEST_P(SmtpOAuthSendTest, SendsRenewsARefusedTokenOnceAndKeepsTheRotatedRefreshToken) {
    const TOAuthCase& c = GetParam();
    OAuthMailRig rig(c.Offered);
    std::string firstRefresh;
    if (c.RefreshFlow) firstRefresh = rig.UseRefreshToken();
    else rig.UseClientCredentials();
    const std::string grant = c.RefreshFlow ? "TOKEN refresh_token" : "TOKEN client_credentials";

    rig.Send("first");
    EXPECT_EQ(rig.lastMechanism_, c.Used);
    rig.Send("second");
    EXPECT_EQ(EventCount(rig.auth_, grant, 1), "1") << "the second mail reuses the cached token";
    std::string rotated;
    if (c.RefreshFlow) {
        rotated = rig.StoredRefreshToken();
        EXPECT_NE(rotated, firstRefresh) << "the rotated refresh token is saved at once";
    }

    ASSERT_GE(rig.auth_.ExpireAccessTokens(), 1);
    rig.Send("third");
    EXPECT_EQ(EventCount(rig.auth_, grant, 2), "2");
    EXPECT_EQ(EventCount(rig.auth_, "INTROSPECT active=false", 1), "1") << "one refusal, one renewal";

    const std::vector<std::string> log = rig.AuthLog();
    const std::string mechanism = OAuthMechanismName(c.Used);
    const std::vector<std::string> expected = {
        std::string("AUTH ") + Mailbox + " ok " + mechanism,
        std::string("AUTH ") + Mailbox + " ok " + mechanism,
        std::string("AUTH ") + Mailbox + " refused " + mechanism + " inactive token",
        std::string("AUTH_ERROR_ANSWER ") + (c.Used == omXOAuth2 ? "empty" : "x01"),
        std::string("AUTH ") + Mailbox + " ok " + mechanism,
    };
    EXPECT_EQ(log, expected);
    const std::vector<TSpooledMessage> messages = rig.smtp_.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].Subject, "third");

    if (c.RefreshFlow) {
        const std::string last = rig.StoredRefreshToken();
        EXPECT_NE(last, rotated);
        std::string text;
        ASSERT_TRUE(ReadWholeFile(rig.settings_.Path, text));
        EXPECT_EQ(text.find(last), std::string::npos) << "stored enciphered";
        struct stat st {};
        ASSERT_EQ(::stat(rig.settings_.Path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, SmtpOAuthSendTest,
    testing::Values(TOAuthCase{"ClientCredentialsXOAuth2", "XOAUTH2", omXOAuth2, false},
                    TOAuthCase{"ClientCredentialsOAuthBearer", "OAUTHBEARER", omOAuthBearer, false},
                    TOAuthCase{"RefreshTokenXOAuth2", "XOAUTH2", omXOAuth2, true},
                    TOAuthCase{"RefreshTokenOAuthBearer", "OAUTHBEARER", omOAuthBearer, true},
                    TOAuthCase{"BothOfferedXOAuth2Preferred", "OAUTHBEARER,XOAUTH2,LOGIN", omXOAuth2, true}),
    [](const testing::TestParamInfo<TOAuthCase>& p) { return p.param.Name; });

// A revoked refresh token: the mail fails with the provider's error and what
// to do; the failure notice and quorvelctl status say that a person is needed.
TEST(SmtpOAuthTest, RevokedRefreshTokenFailsWithWhatToDoInTheErrorTheNoticeAndTheStatus) {
    OAuthMailRig rig("XOAUTH2");
    rig.UseRefreshToken();
    rig.Send("before");
    ASSERT_GE(rig.auth_.RevokeRefreshTokens(), 1);

    std::string error;
    try {
        rig.Send("after");
        ADD_FAILURE() << "sent with a revoked grant";
    } catch (const EOAuthLoginNeeded& e) {
        error = e.Message;
    }
    EXPECT_EQ(error.rfind(OAuthLoginFailedText, 0), 0u) << error;
    EXPECT_NE(error.find("invalid_grant"), std::string::npos) << error;
    EXPECT_NE(error.find("run quorvelctl config oauth-login again"), std::string::npos) << error;
    EXPECT_EQ(rig.smtp_.Messages().size(), 1u);

    const TFailureNotice notice = MakeFailureNotice("nightly", ToLocal(SystemClock().Now()), TCycleStep::Mail,
                                                    {AnsiString(error)}, {});
    EXPECT_NE(std::find(notice.Body.begin(), notice.Body.end(), Utf8ToAnsi(OAuthNoticeText)), notice.Body.end());

    TTaskStatus status;
    status.Name = "nightly";
    TRunRecord record;
    record.TaskName = "nightly";
    record.Outcome = TCycleOutcome::Failed;
    record.Step = TCycleStep::Mail;
    record.Errors = {error};
    status.Last = record;
    const std::vector<std::string> lines = StatusLines({status}, TCycleOptions{});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("failed (mail: OAuth login)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "nightly: the mail server's OAuth login needs a person: " + error);
}

// A token the server will not take for this mailbox, fresh or not: the
// refusal after the one renewal is the error.
TEST(SmtpOAuthTest, ATokenRefusedAlsoAfterRenewalIsAClearError) {
    OAuthMailRig rig("XOAUTH2");
    rig.UseClientCredentials();
    rig.settings_.WriteString("Option", "SmtpUser", "someone-else@example.com");
    try {
        rig.Send("refused");
        ADD_FAILURE() << "sent";
    } catch (const EIdOAuthRefused& e) {
        EXPECT_EQ(e.ReplyCode, 535);
        EXPECT_EQ(e.Message.rfind(OAuthRefusedText, 0), 0u) << e.Message;
        EXPECT_NE(e.Message.find("someone-else@example.com"), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find("refused again with a fresh token: check that SmtpUser is the mailbox"),
                  std::string::npos)
            << e.Message;
        EXPECT_NE(e.ServerStatus.find("\"status\":\"401\""), std::string::npos) << e.ServerStatus;
        EXPECT_TRUE(IsOAuthLoginFailure(e.Message));
    }
    EXPECT_EQ(Count(rig.AuthLog(), "AUTH someone-else@example.com refused XOAUTH2"), "2");
    EXPECT_EQ(EventCount(rig.auth_, "TOKEN client_credentials", 2), "2");
    EXPECT_TRUE(rig.smtp_.Messages().empty());
}

// Where a token must not go, none is fetched and no AUTH is sent.
TEST(SmtpOAuthTest, NoTokenFetchedOrSentWithoutAnOAuthMechanismOrWithoutTLS) {
    struct Case {
        const char* Name;
        std::string Offered, Tls, Error;
    };
    const Case cases[] = {
        {"server offers only passwords", "LOGIN,PLAIN", "starttls",
         "OAuth login impossible: the mail server offers neither XOAUTH2 nor OAUTHBEARER (it offers: LOGIN PLAIN)"},
        {"plain-text connection", "XOAUTH2,OAUTHBEARER", "none",
         "OAuth login refused: the connection to the mail server is not encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OAuthMailRig rig(c.Offered, c.Tls);
        rig.UseClientCredentials();
        try {
            rig.Send("never");
            ADD_FAILURE() << "sent";
        } catch (const EIdOAuthNotPossible& e) {
            EXPECT_EQ(e.Message.rfind(c.Error, 0), 0u) << e.Message;
        }
        const std::vector<std::string> commands = rig.Commands();
        EXPECT_FALSE(commands.empty());
        EXPECT_TRUE(std::none_of(commands.begin(), commands.end(),
                                 [](const std::string& l) { return l.rfind("CMD AUTH", 0) == 0; }));
        EXPECT_TRUE(rig.AuthLog().empty());
        EXPECT_TRUE(rig.auth_.Events("TOKEN").empty()) << "a token was fetched";
        EXPECT_TRUE(rig.smtp_.Messages().empty());
    }
}

// A token endpoint whose certificate is not trusted (no CAFile for the test
// CA): the token request fails on the certificate, and no AUTH is sent.
TEST(SmtpOAuthTest, ATokenEndpointWithAnUntrustedCertificateFailsBeforeTheLogin) {
    OAuthMailRig rig("XOAUTH2");
    rig.UseClientCredentials();
    rig.settings_.WriteString(TOAuthSettings::Section, "CAFile", "");
    try {
        rig.Send("never");
        ADD_FAILURE() << "sent";
    } catch (const EOAuthError& e) {
        EXPECT_EQ(e.Error, "transport");
        EXPECT_NE(e.Message.find("certificate"), std::string::npos) << e.Message;
    }
    const std::vector<std::string> commands = rig.Commands();
    EXPECT_FALSE(commands.empty());
    EXPECT_TRUE(std::none_of(commands.begin(), commands.end(),
                             [](const std::string& l) { return l.rfind("CMD AUTH", 0) == 0; }));
    EXPECT_TRUE(rig.smtp_.Messages().empty());
}

// The wire form of the two initial responses, from the providers' and the RFC's examples.
TEST(SmtpOAuthTest, InitialResponsesAsDocumented) {
    // Google's XOAUTH2 documentation.
    EXPECT_EQ(EncodeBase64(TIdSMTP::XOAuth2Response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    // RFC 7628, section 4.1.
    EXPECT_EQ(TIdSMTP::OAuthBearerResponse("user@example.com", "server.example.com", 143,
                                           "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
              "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
              "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01");
    // RFC 5801: "," and "=" in the authorisation identity are escaped.
    EXPECT_EQ(TIdSMTP::OAuthBearerResponse("a,b=c", "h", 25, "t"), 
              std::string("n,a=a=2Cb=3Dc,\x01") + "host=h\x01" + "port=25\x01" + "auth=Bearer t\x01\x01");
}

} // namespace
