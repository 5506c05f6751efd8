// The program's stop (the service's SIGTERM) in the middle of a cycle: what
// blocks is cut, the cycle ends failed once at the step it was in, its
// archiver goes with what it half wrote, and nothing starts afterwards.
#include <signal.h>

#include "platform/ProgramStop.h"
#include "tests/pipeline/CycleFixture.h"

namespace {

using namespace cycle_fixture;

class StopCycleTest : public BackupCycleTest {
protected:
    void TearDown() override {
        ResetProgramStop();
        ::unsetenv("QUORVEL_RAR_SLOW");
        BackupCycleTest::TearDown();
    }
    // The service's stop: first what blocks is cut (from another thread),
    // then the main thread ends the cycle.
    void StopLater(milliseconds after) {
        Stopper = std::thread([after] {
            std::this_thread::sleep_for(after);
            RequestProgramStop();
        });
    }
    void ExpectStoppedAt(TCycleStep step) {
        const std::vector<TRunRecord> records = History();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Outcome, TCycleOutcome::Failed);
        EXPECT_EQ(records[0].Step, step);
        EXPECT_EQ(records[0].Errors, std::vector<std::string> {"已被服务停止"});
        EXPECT_EQ(Errors, std::vector<std::string> {"已被服务停止"}) << "reported once";
        for (TTimer* timer : {&Cycle->UpdateTimer, &Cycle->backupTimer, &Cycle->rarTimer, &Cycle->sendmailTimer})
            EXPECT_FALSE(timer->Enabled()) << "nothing starts after the stop";
        EXPECT_FALSE(Cycle->CycleRunning());
    }
    std::thread Stopper;
};

TEST_F(StopCycleTest, ABackupStatementIsCancelledAtTheServer) {
    TTdsTestServer database({.Rules = {{.Match = "BACKUP", .DelaySeconds = 120}}});
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port(), "secret", "backup@example.com", "SmtpSecurity=none\r\nNotifyOnFailure=1\r\n");
    AddDueTask(database);
    StartLoop();
    ASSERT_TRUE(Loop->RunUntil([&] { return Cycle->CycleRunning(); }, 2min));
    StopLater(300ms);
    const auto start = steady_clock::now();
    Loop->RunUntil([&] { return !Cycle->CycleRunning(); }, 1min);
    Stopper.join();
    EXPECT_LT(steady_clock::now() - start, 5s);
    Cycle->StopCycle();
    ExpectStoppedAt(TCycleStep::Backup);
    EXPECT_EQ(database.Events("attention").size(), 1u);
    Loop->RunFor(10min);
    EXPECT_EQ(database.Statements().size(), 1u) << "no other database, no other cycle";
    EXPECT_TRUE(smtp.Messages().empty()) << "no failure notice for a stop";
    EXPECT_FALSE(fs::exists(Dir / "Keldor.bat"));
}

// A restore test may take as long as the backup: the stop cuts it the same way.
TEST_F(StopCycleTest, ARestoreOfTheRestoreTestIsCancelledAtTheServer) {
    TTdsTestServer database({.Rules = {{.Match = "RESTORE DATABASE", .DelaySeconds = 120}},
                             .Databases = std::vector<TTdsDatabase>{{.Name = "pubs"}}});
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port(), "secret", "backup@example.com",
                "SmtpSecurity=none\r\nNotifyOnFailure=1\r\n[Database]\r\nBackupRestoreTest=1\r\n");
    AddDueTask(database);
    StartLoop();
    ASSERT_TRUE(Loop->RunUntil([&] { return Cycle->CycleRunning(); }, 2min));
    StopLater(300ms);
    const auto start = steady_clock::now();
    Loop->RunUntil([&] { return !Cycle->CycleRunning(); }, 1min);
    Stopper.join();
    EXPECT_LT(steady_clock::now() - start, 5s);
    Cycle->StopCycle();
    ExpectStoppedAt(TCycleStep::RestoreTest);
    EXPECT_EQ(History()[0].RestoreTest, "failed");
    EXPECT_EQ(database.Events("attention").size(), 1u);
    EXPECT_TRUE(database.DatabaseChanges().empty()) << "the cancelled restore made nothing";
    EXPECT_TRUE(smtp.Messages().empty()) << "no failure notice for a stop";
}

TEST_F(StopCycleTest, ARunningArchiverEndsAndLeavesNothingInBak) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    ::setenv("QUORVEL_RAR_SLOW", "60", 1); // writes its archive in place, in pieces
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    ASSERT_EQ(Cycle->ArchiverWatch.Started().size(), 1u);
    const pid_t archiver = Cycle->ArchiverWatch.Started()[0].Pid;
    ASSERT_FALSE(Archives(1).empty()) << "the archive is being written";

    RequestProgramStop();
    const auto start = steady_clock::now();
    Cycle->StopCycle();
    EXPECT_LT(steady_clock::now() - start, 5s);
    ExpectStoppedAt(TCycleStep::Archive);
    EXPECT_NE(::kill(archiver, 0), 0) << "the archiver has ended";
    EXPECT_TRUE(fs::is_empty(Dir / "bak")) << "no half-written archive left";
    Loop->RunFor(10min);
    EXPECT_TRUE(smtp.Messages().empty());
}

// A stop that reaches the main thread while a step's handler still runs (the
// mail step lets queued messages run) ends the cycle once that handler returns.
TEST_F(StopCycleTest, AStopInsideAStepIsRecordedOnceAfterIt) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    WaitForArchiver();
    // The mail step lets queued messages run before it connects: the stop
    // arrives among them.
    Log.AddObserver([this](const AnsiString& line) {
        if (AnsiToUtf8(line).find("发送邮件") == std::string::npos)
            return;
        RequestProgramStop();
        Loop->Post([this] { Cycle->StopCycle(); });
    });
    Loop->RunUntil([&] { return !Cycle->CycleRunning(); }, 5min);
    ExpectStoppedAt(TCycleStep::Mail);
    EXPECT_TRUE(smtp.Messages().empty());
    EXPECT_EQ(Archives(1).size(), 1u) << "the finished archive waits for a later cycle";
}

} // namespace
