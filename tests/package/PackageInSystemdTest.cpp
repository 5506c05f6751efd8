// The Debian package in a real systemd (tests/peers/systemd_box), as an
// administrator meets it: installed with apt-get, a task added by a user of the
// group quorvel on the shared task list, the service enabled and running a
// whole backup cycle against the database and mail peers on 127.0.0.1 while
// that user's desktop program is refused, the package removed (service
// stopped, tasks kept), installed again and purged. One box for the whole
// sequence: each step starts where the last one left off. What each step
// printed is written out as the transcript of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/RunHistory.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TdsTestServer.h"
#include "tests/service/SystemdBox.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const std::string Deb = QUORVEL_DEB;
const fs::path Folder = "/opt/quorvel";
const fs::path BackupFolder = "/var/opt/mssql/backup";
const char* const Admin = "backupadmin";

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class PackageInSystemd : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: systemd is booted in namespaces of its own";
        if (!fs::exists("/lib/systemd/systemd"))
            GTEST_SKIP() << "needs systemd (apt-get install systemd)";
        ASSERT_TRUE(fs::exists(Deb)) << "build the package first: cmake --build build/default --target package";
        box_ = std::make_unique<TSystemdBox>();
    }

    // Runs a command in the box and writes it and its output to the transcript.
    TBoxRun Run(const std::vector<std::string>& argv, milliseconds limit = 120s) const {
        std::string line = "#";
        for (const std::string& arg : argv)
            line += " " + arg;
        const TBoxRun run = box_->Exec(argv, limit);
        std::cout << line << "\n" << run.Out << run.Err << (run.Exit != 0 ? "(exit " + std::to_string(run.Exit) + ")\n" : "");
        return run;
    }
    // The same as the administrator, with the groups /etc/group gives them.
    TBoxRun RunAsAdmin(std::vector<std::string> argv, milliseconds limit = 120s) const {
        argv.insert(argv.begin(), {"runuser", "-u", Admin, "--", "env", std::string("HOME=/home/") + Admin});
        return Run(argv, limit);
    }
    std::string Unit(const char* property) const {
        return Trimmed(box_->Exec({"systemctl", "show", "-p", property, "--value", "SocketServer.service"}).Out);
    }
    fs::path Outside(const fs::path& inside) const { return box_->Outside(inside); }
    struct stat Stat(const fs::path& inside) const {
        struct stat st {};
        EXPECT_EQ(::stat(Outside(inside).c_str(), &st), 0) << inside;
        return st;
    }
    std::string Read(const fs::path& inside) const {
        std::string content;
        EXPECT_TRUE(ReadWholeFile(Outside(inside).string(), content)) << inside;
        return content;
    }
    // Waits until the service's journal holds a line ending with `text`.
    bool WaitForJournal(const std::string& text, milliseconds limit) const {
        const auto end = steady_clock::now() + limit;
        do {
            const std::string journal = box_->Exec({"journalctl", "-u", "SocketServer", "-o", "cat", "-q"}).Out;
            if (journal.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(1s);
        } while (steady_clock::now() < end);
        return false;
    }

    std::unique_ptr<TSystemdBox> box_;
};

TEST_F(PackageInSystemd, InstallUseRemoveReinstallPurge) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;

    // Installed with its dependencies (already on this machine: no download).
    ASSERT_EQ(Run({"apt-get", "install", "-y", "--no-install-recommends", Deb}, 300s).Exit, 0);
    Run({"ls", "-la", Folder.string()});
    const struct stat folder = Stat(Folder);
    EXPECT_EQ(folder.st_mode & 07777, 02770u);
    EXPECT_EQ(folder.st_uid, 0u);
    const std::string gid = Trimmed(Run({"sh", "-c", "getent group quorvel | cut -d: -f3"}).Out);
    ASSERT_FALSE(gid.empty()) << "the package makes the group quorvel";
    EXPECT_EQ(std::to_string(folder.st_gid), gid);
    EXPECT_EQ(Trimmed(Run({"systemctl", "is-enabled", "SocketServer"}).Out), "disabled");
    EXPECT_EQ(Unit("ActiveState"), "inactive");
    EXPECT_EQ(Trimmed(Run({"quorvelctl", "--version"}).Out), "quorvelctl " QUORVEL_VERSION);

    // "/INSTALL" writes exactly the unit the package ships, and says that it
    // now takes the package's place; "/UNINSTALL" gives it back.
    const TBoxRun install = Run({(Folder / "quorvel").string(), "/INSTALL", "/SILENT"});
    ASSERT_EQ(install.Exit, 0);
    EXPECT_NE(install.Err.find("the package's unit /lib/systemd/system/SocketServer.service is installed"),
              std::string::npos);
    EXPECT_EQ(Read("/etc/systemd/system/SocketServer.service"), Read("/lib/systemd/system/SocketServer.service"));
    ASSERT_EQ(Run({(Folder / "quorvel").string(), "/UNINSTALL", "/SILENT"}).Exit, 0);
    EXPECT_FALSE(fs::exists(Outside("/etc/systemd/system/SocketServer.service")));
    EXPECT_EQ(Trimmed(Run({"systemctl", "is-enabled", "SocketServer"}).Out), "disabled");

    // An administrator: a user in the group quorvel.
    ASSERT_EQ(Run({"useradd", "--create-home", "--shell", "/bin/bash", Admin}).Exit, 0);
    ASSERT_EQ(Run({"adduser", "--quiet", Admin, "quorvel"}).Exit, 0);

    // The database server's backup, in a folder of its own account.
    fs::create_directories(Outside(BackupFolder));
    ASSERT_EQ(ReplaceFileContent((Outside(BackupFolder) / "pubs.bak").string(), "backup of pubs", 0600), 0);

    // The administrator sets up the mail server and adds a task due at the
    // service's first look at the clock (60 s after its start).
    while (ToLocal(system_clock::now()).Second > 45)
        std::this_thread::sleep_for(500ms);
    const TLocalDateTime due = ToLocal(system_clock::now() + 60s);
    const std::string config = (Folder / "config.ini").string();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>> {
             {"SmtpServer", "127.0.0.1"}, {"SmtpPort", std::to_string(smtp.Port())},
             {"SmtpName", "backup@example.com"}, {"SmtpUser", "backup"}, {"Archiver", "zip"}})
        ASSERT_EQ(RunAsAdmin({"quorvelctl", "config", "set", config, "Option", key, value}).Exit, 0);
    ASSERT_EQ(RunAsAdmin({"quorvelctl", "config", "set", config, "Upgrade", "Check", "0"}).Exit, 0);
    ASSERT_EQ(RunAsAdmin({"sh", "-c", "echo secret | quorvelctl config set-password " + config + " -"}).Exit, 0);
    const std::string tasks = (Folder / "task.ini").string();
    ASSERT_EQ(RunAsAdmin({"quorvelctl", "tasks", "add", tasks, "--taskName", "夜间备份", "--ServerName",
                          database.DataSource(), "--DBName", "master", "--UserName", "sa", "--Password", "secret",
                          "--BakDBName", "pubs", "--BakFilePath", BackupFolder.string(), "--ToMailAddr",
                          "ops@example.com", "--MailTopic", "备份<file>", "--RunHour", std::to_string(due.Hour),
                          "--RunMinute", std::to_string(due.Minute), "--RarTimeAfter", "1", "--SendTimeAfter", "31"})
                  .Exit,
              0);
    // Shared with the group: 0660, the folder's group.
    Run({"ls", "-la", Folder.string()});
    for (const fs::path& file : {Folder / "task.ini", Folder / "config.ini"}) {
        const struct stat st = Stat(file);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
        EXPECT_EQ(st.st_gid, folder.st_gid) << file;
    }

    // The service runs the cycle.
    ASSERT_EQ(Run({"systemctl", "enable", "--now", "SocketServer"}, 60s).Exit, 0);
    EXPECT_EQ(Unit("ActiveState"), "active");
    // Meanwhile the administrator's desktop program is refused.
    const TBoxRun desktop = RunAsAdmin({"env", "QT_QPA_PLATFORM=offscreen", (Folder / "quorvel").string()}, 30s);
    EXPECT_EQ(desktop.Exit, 0);
    EXPECT_NE(desktop.Err.find("副本已经在运行"), std::string::npos);
    ASSERT_TRUE(WaitForJournal("邮件成功发送给ops@example.com", 240s))
        << Run({"journalctl", "-u", "SocketServer", "-o", "cat", "--no-pager"}).Out;
    Run({"journalctl", "-u", "SocketServer", "-o", "cat", "--no-pager"});
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(smtp.Messages()[0].Recipients, std::vector<std::string> {"ops@example.com"});
    EXPECT_FALSE(smtp.Messages()[0].Attachment.empty());
    // The root service's history is the administrator's to read.
    const auto wrote = steady_clock::now();
    while (!fs::exists(Outside(Folder / "history.jsonl")) && steady_clock::now() - wrote < 10s)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Stat(Folder / "history.jsonl").st_mode & 07777, 0660u);
    // The archive folder the service made is the group's too.
    EXPECT_EQ(Stat(Folder / "bak").st_mode & 07777, 02770u);
    const TBoxRun history = RunAsAdmin({"quorvelctl", "history", "--history", (Folder / "history.jsonl").string()});
    EXPECT_EQ(history.Exit, 0);
    EXPECT_NE(history.Out.find("夜间备份"), std::string::npos);
    const std::string taskFile = Read(Folder / "task.ini");

    // Removal stops and disables the service and keeps the data.
    ASSERT_EQ(Run({"apt-get", "remove", "-y", "quorvel"}, 300s).Exit, 0);
    Run({"systemctl", "is-active", "SocketServer"});
    Run({"ls", "-la", Folder.string()});
    EXPECT_NE(Unit("ActiveState"), "active");
    EXPECT_FALSE(fs::exists(Outside("/etc/systemd/system/multi-user.target.wants/SocketServer.service")));
    EXPECT_FALSE(fs::exists(Outside(Folder / "quorvel")));
    EXPECT_EQ(Read(Folder / "task.ini"), taskFile);

    // Installed again: the same tasks, the same shared folder, disabled.
    ASSERT_EQ(Run({"apt-get", "install", "-y", "--no-install-recommends", Deb}, 300s).Exit, 0);
    EXPECT_EQ(Read(Folder / "task.ini"), taskFile);
    EXPECT_EQ(Stat(Folder).st_mode & 07777, 02770u);
    EXPECT_EQ(Trimmed(Run({"systemctl", "is-enabled", "SocketServer"}).Out), "disabled");
    const TBoxRun listed = RunAsAdmin({"quorvelctl", "tasks", tasks});
    EXPECT_NE(listed.Out.find("夜间备份"), std::string::npos);

    // Purging names what it removes, then removes it.
    const TBoxRun purge = Run({"apt-get", "purge", "-y", "quorvel"}, 300s);
    ASSERT_EQ(purge.Exit, 0);
    EXPECT_NE(purge.Out.find("quorvel: purging removes the program's files in /opt/quorvel: task.ini"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(Outside(Folder)));
}

} // namespace
