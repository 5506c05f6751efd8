#pragma once
// The backup step of one task due at the first scan, against a TDS test
// server, run until the step has ended; with a settings file of its own.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PipelineFixture.h"
#include "tests/peers/TdsTestServer.h"

class BackupStep : public PipelineFixture {
protected:
    // A task due at the first scan, a minute after the loop's start (noon).
    TTaskRow DueTask(const TTdsTestServer& server) {
        Anchor = LocalTime(12, 0, 0);
        const TLocalDateTime due = ToLocal(Anchor + std::chrono::seconds(60));
        TTaskRow t;
        t.Name = "夜间备份";
        t.Hour = due.Hour;
        t.Minute = due.Minute;
        t.ServerName = server.DataSource();
        return t;
    }
    // Runs until the backup step has ended (or a virtual minute more).
    void RunCycleStart() {
        Start(Anchor);
        Loop->RunFor(std::chrono::seconds(60));
        ASSERT_TRUE(Pipeline->backupTimer.Enabled());
        StepStart = Loop->Now() + std::chrono::seconds(1);
        Loop->RunUntil([&] { return Pipeline->bakDone || !Pipeline->backupTimer.Enabled(); }, std::chrono::seconds(60));
    }

    TTimePoint Anchor;
    TTimePoint StepStart;
};

// A settings file of the test's own with the given section Database.
class VerifiedBackupStep : public BackupStep {
protected:
    void UseDatabaseSettings(const std::string& lines) {
        Folder = std::filesystem::temp_directory_path() / ("qv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(Folder);
        ConfigPath = (Folder / "config.ini").string();
        std::ofstream(ConfigPath) << "[Database]\n" << lines;
    }
    void TearDown() override {
        if (!Folder.empty())
            std::filesystem::remove_all(Folder);
        BackupStep::TearDown();
    }
    std::filesystem::path Folder;
};

