// Whole cycles whose mail logs in with OAuth: the archive goes out with a
// token of the test authorization server, and a grant revoked since the last
// night fails the mail step with what to do, in the record, in the failure
// notice's attempt and in quorvelctl status.
#include <gtest/gtest.h>

#include <thread>

#include "CycleFixture.h"
#include "mail/OAuthTokenSource.h"
#include "pipeline/RunStatus.h"
#include "settings/OAuthSettings.h"
#include "tests/mail/OAuthDeviceLogin.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/peers/TestCertificates.h"

namespace {

using namespace std::chrono_literals;

// Fixture for OAuth cycles on top of BackupCycleTest: it writes a config whose SMTP login is
// OAuth, starts an SMTP spool that wants XOAUTH2 over STARTTLS, and drives the loop until a cycle
// record has ended.
class OAuthCycle : public cycle_fixture::BackupCycleTest {
protected:
    // The mail server at localhost over STARTTLS, its login the person's
    // refresh token; failure notices on.
    void WriteOAuthConfig(const TSmtpSpoolServer& smtp, TOAuthPeer& auth) {
        // The ini uses \r\n line ends; the refresh token is not in it and is stored by the last
        // step below. The scope asks for offline_access on top of the peer's scope.
        const std::string ini = "[Option]\r\nSmtpServer=localhost\r\nSmtpPort=" + std::to_string(smtp.Port()) +
                                "\r\nSmtpName=backup@example.com\r\nSmtpUser=backup@example.com\r\nSmtpCAFile=" +
                                TTestCertificates::Get().CA() + "\r\nNotifyOnFailure=1\r\n[OAuth]\r\nProvider=custom\r\n"
                                "Flow=refresh_token\r\nClientId=" + TOAuthPeer::DeviceClientId() + "\r\nTokenURL=" +
                                auth.TokenURL() + "\r\nScope=" + auth.Scope() + " offline_access\r\nCAFile=" +
                                auth.CAFile() + "\r\n";
        // ASSERT_EQ in a void helper returns from this helper only, not from the test, so a failed
        // write leaves the test running on whatever config.ini holds.
        ASSERT_EQ(ReplaceFileContent((Dir / "config.ini").string(), ini, 0600), 0);
        TSettingsAccessor settings;
        settings.Path = (Dir / "config.ini").string();
        // Must come after the file is written, because the accessor reads and writes the same
        // config.ini path.
        TOAuthSettings(settings).SetRefreshToken(DeviceLogin(auth));
    }
    // The certificate and key are the test CA's for "localhost", matching SmtpServer and the
    // SmtpCAFile written into the config. The peer then fills in how the spool checks the tokens
    // it is given.
    static TSmtpSpoolOptions Spool(const TOAuthPeer& auth) {
        TSmtpSpoolOptions o;
        o.Tls = "starttls";
        o.CertFile = TTestCertificates::Get().Cert("localhost");
        o.KeyFile = TTestCertificates::Get().Key("localhost");
        o.Mechanism = "XOAUTH2";
        auth.UseForTokenChecks(o);
        return o;
    }
    // Gives up after 20 simulated minutes. On each pass, while the archiver reports wsRunning, it
    // sleeps in real time for up to 30 s so the simulated clock stays put, then advances the loop
    // by 1 s. Returns whether any cycle has ended.
    bool RunCycle() {
        const TTimePoint end = Loop->Now() + 20min;
        while (History().empty() && Loop->Now() < end) {
            const auto realEnd = std::chrono::steady_clock::now() + 30s;
            while (Cycle->ArchiverWatch.State(Loop->Now()) == TArchiverWatch::wsRunning &&
                   std::chrono::steady_clock::now() < realEnd)
                std::this_thread::sleep_for(10ms);
            Loop->RunFor(1s);
        }
        return !History().empty();
    }
    // Empties the token source's cache before the base class tears down, so no test starts with
    // what an earlier test stored there.
    void TearDown() override {
        TOAuthTokenSource::ClearCache();
        BackupCycleTest::TearDown();
    }
};

TEST_F(OAuthCycle, TheArchiveGoesOutWithAToken) {
    TTdsTestServer database;
    TOAuthPeer auth;
    TSmtpSpoolServer smtp(Spool(auth));
    WriteOAuthConfig(smtp, auth);
    // Empties the cache after the config is written, so the cycle has to get its token from the
    // peer.
    TOAuthTokenSource::ClearCache();
    AddDueTask(database);
    StartLoop();
    ASSERT_TRUE(RunCycle());
    const TRunRecord record = History()[0];
    // On failure, prints the record's first error, if it has one.
    EXPECT_EQ(record.Outcome, TCycleOutcome::Sent) << (record.Errors.empty() ? "" : record.Errors[0]);
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].FileName, record.Archive);
}

TEST_F(OAuthCycle, ARevokedGrantFailsTheMailWithWhatToDo) {
    TTdsTestServer database;
    TOAuthPeer auth;
    TSmtpSpoolServer smtp(Spool(auth));
    WriteOAuthConfig(smtp, auth);
    // The refresh token that WriteOAuthConfig stored is revoked here, after it was stored, so the
    // cycle's mail step is refused with invalid_grant.
    ASSERT_GE(auth.RevokeRefreshTokens(), 1);
    TOAuthTokenSource::ClearCache();
    AddDueTask(database);
    StartLoop();
    ASSERT_TRUE(RunCycle());

    const TRunRecord record = History()[0];
    EXPECT_EQ(record.Outcome, TCycleOutcome::Failed);
    EXPECT_EQ(record.Step, TCycleStep::Mail);
    ASSERT_FALSE(record.Errors.empty());
    const std::string& error = record.Errors[0];
    // rfind(text, 0) == 0 checks that the error begins with OAuthLoginFailedText.
    EXPECT_EQ(error.rfind(OAuthLoginFailedText, 0), 0u) << error;
    EXPECT_NE(error.find("invalid_grant"), std::string::npos) << error;
    EXPECT_NE(error.find("run quorvelctl config oauth-login again"), std::string::npos) << error;
    // The notice would go through the same door: its failure names the same cause.
    EXPECT_EQ(record.NoticeError.rfind(OAuthLoginFailedText, 0), 0u) << record.NoticeError;
    // Nothing reached the spool, and the archive stays in bak/.
    EXPECT_TRUE(smtp.Messages().empty());
    EXPECT_EQ(Archives(1).size(), 1u) << "the archive waits in bak/ for the next send";

    // The status is built from the record alone, and StatusLines is called with default options.
    TTaskStatus status;
    status.Name = record.TaskName;
    status.Last = record;
    const std::vector<std::string> lines = StatusLines({status}, TCycleOptions{});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("failed (mail: OAuth login)"), std::string::npos) << lines[0];
    // The second line repeats the record's first error word for word, after the task name and the
    // line's own wording.
    EXPECT_EQ(lines[1], record.TaskName + ": the mail server's OAuth login needs a person: " + error);
}

} // namespace
