// One whole backup cycle of one task, as `quorvelctl run` runs it (TBackupCycle
// with its own backup, archive, upload and mail steps), timed step by step from
// the activity log's lines and the step handlers. The cycle's designed waits
// are not work and are left out: the timers' delays between the steps (1 s,
// the task's archive delay, the send delay of at least 30 s) fire after 1 ms,
// the loop's pauses (2 s after each database, the archiver's 5 s grace) return
// at once and are added up apart, and the mail step starts as soon as the
// archiver has ended instead of at its next 10 s look.
//   cycle_throughput_bench FOLDER TDS_SOURCE SMTP_PORT GATEWAY_ENV DATABASES
// FOLDER stands for the executable's folder (config.ini, bak/, Keldor.bat and
// quorvelzip are there) and holds backup/, where the server writes. GATEWAY_ENV
// is the peer.env of tests/peers/ceph_s3 ("-": no bucket). Prints key=value
// lines; the cycle's log with times goes to FOLDER/cycle.log.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/BackupCycle.h"
#include "platform/Files.h"
#include "platform/RealTimeLoop.h"
#include "settings/StringCipher.h"
#include "tasks/TaskRecord.h"
#include "tasks/TaskTable.h"

namespace {

using TClock = std::chrono::steady_clock;

// The cycle's pauses are waits by design, not work: counted, not slept.
class TNoPauseLoop : public TRealTimeLoop {
public:
    void Sleep(std::uint32_t ms) override { PausedMs += ms; }
    std::uint64_t PausedMs = 0;
};

std::map<std::string, std::string> ReadEnv(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string word; in >> word;)
        if (auto eq = word.find('='); eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    return values;
}

// VmHWM of a /proc/PID/status file, in KiB (0 when it cannot be read).
long StatusKiB(const std::string& path) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct TLine {
    TClock::time_point At;
    std::string Text; // UTF-8
};

int Run(const std::string& folder, const std::string& dataSource, int smtpPort, const std::string& gatewayEnv,
        const std::string& databases) {
    OverrideExeFolder(folder + "/");
    std::string ini = "[Option]\r\nSmtpServer=127.0.0.1\r\nSmtpPort=" + std::to_string(smtpPort) +
                      "\r\nSmtpName=backup@example.com\r\nSmtpSecurity=none\r\nNotifyOnFailure=0\r\nArchiver=zip\r\n";
    if (gatewayEnv != "-") {
        auto env = ReadEnv(gatewayEnv);
        ini += "[Storage]\r\nEndpoint=" + env["endpoint"] + "\r\nBucket=" + env["bucket"] + "\r\nAccessKey=" +
               env["access_key"] + "\r\nSecretKey=" + std::string(CipherText(env["secret_key"], SmtpPasswordKey, true)) +
               "\r\nPrefix=bench/\r\n";
    }
    const std::string configPath = folder + "/config.ini";
    if (ReplaceFileContent(configPath, ini, 0600) != 0) {
        std::fprintf(stderr, "cannot write %s\n", configPath.c_str());
        return 1;
    }

    TTaskTable tasks;
    TTaskRecord task;
    task.Num = 1;
    task.TaskName = "bench";
    task.RunHour = 3;
    task.ServerName = dataSource;
    task.DBName = "master";
    task.UserName = "sa";
    task.Password = "bench";
    task.BakDBName = Utf8ToAnsi(databases);
    task.BakFilePath = folder + "/backup";
    task.RarTimeAfter = 1;
    task.SendTimeAfter = 1;
    task.ToMailAddr = "ops@example.com";
    task.MailTopic = "<file>";
    tasks.BeginNewRecord();
    WriteTaskRecord(tasks, task);
    tasks.StoreRecord();
    tasks.GoFirst();

    TNoPauseLoop loop;
    TActivityLog log;
    std::vector<TLine> lines;
    log.AddObserver([&lines](const AnsiString& line) {
        // Without the line's own time stamp ("YYYY-MM-DD hh:nn:ss "): whole seconds only.
        std::string text = AnsiToUtf8Lenient(line);
        if (text.size() > 20 && text[4] == '-' && text[19] == ' ') text.erase(0, 20);
        lines.push_back({TClock::now(), std::move(text)});
    });
    std::optional<std::string> error;
    TBackupCycle cycle(loop, tasks, log, [&error](const AnsiString& message) {
        if (!error) error = AnsiToUtf8Lenient(message);
    }, configPath);
    cycle.HistoryPath = folder + "/history.jsonl";
    std::optional<TRunRecord> record;
    cycle.OnCycleEnded = [&record](const TRunRecord& ended) { record = ended; };
    cycle.UpdateTimer.OnTimer = nullptr;

    TClock::time_point backup0{}, backup1{}, archive0{}, archive1{}, mail0{}, mail1{};
    bool mailStepRan = false;
    const TTimer::THandler backupStep = cycle.backupTimer.OnTimer;
    const TTimer::THandler archiveStep = cycle.rarTimer.OnTimer;
    const TTimer::THandler mailStep = cycle.sendmailTimer.OnTimer;
    // Looks for the archiver's end every 5 ms, where the mail step looks every
    // 10 s, and reads its peak memory meanwhile: the kernel's own figure
    // (getrusage's) would also count what a forked child held before exec.
    long archiverPeakKiB = 0;
    TTimer archiverEnd(loop, 5, false);
    archiverEnd.OnTimer = [&] {
        for (const TStartedCommand& started : cycle.ArchiverWatch.Started())
            archiverPeakKiB = std::max(archiverPeakKiB, StatusKiB("/proc/" + std::to_string(started.Pid) + "/status"));
        if (cycle.ArchiverWatch.State(loop.Clock().Now()) == TArchiverWatch::wsRunning) return;
        archiverEnd.SetEnabled(false);
        archive1 = mail0 = TClock::now();
        mailStep();
        mail1 = TClock::now();
        mailStepRan = !cycle.sendmailTimer.Enabled();
    };
    cycle.backupTimer.OnTimer = [&] {
        backup0 = TClock::now();
        backupStep();
        backup1 = TClock::now();
        if (cycle.rarTimer.Enabled()) cycle.rarTimer.SetInterval(1);
    };
    cycle.rarTimer.OnTimer = [&] {
        archive0 = TClock::now();
        archiveStep();
        if (cycle.sendmailTimer.Enabled()) {
            cycle.sendmailTimer.SetEnabled(false);
            archiverEnd.SetEnabled(true);
        }
    };

    cycle.StartCycle();
    if (cycle.backupTimer.Enabled()) cycle.backupTimer.SetInterval(1);
    const auto giveUp = TClock::now() + std::chrono::minutes(30);
    loop.RunUntil([&] { return error || mailStepRan || TClock::now() > giveUp; });

    auto seconds = [](TClock::time_point a, TClock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    // When the first line that starts with `text` was logged.
    auto at = [&](const std::string& text) -> std::optional<TClock::time_point> {
        for (const TLine& line : lines)
            if (line.Text.rfind(text, 0) == 0) return line.At;
        return std::nullopt;
    };
    std::ofstream out(folder + "/cycle.log");
    const TClock::time_point first = lines.empty() ? TClock::now() : lines.front().At;
    for (const TLine& line : lines) out << seconds(first, line.At) << " " << line.Text << "\n";

    std::printf("outcome=%s\n", record ? std::string(OutcomeName(record->Outcome)).c_str() : "none");
    if (error) std::printf("error=%s\n", error->c_str());
    if (record) {
        std::printf("archive_name=%s\narchive_bytes=%llu\nupload=%s\nupload_uri=%s\nupload_bytes=%llu\nsha256=%s\n",
                    record->Archive.c_str(), static_cast<unsigned long long>(record->ArchiveBytes),
                    record->Upload.c_str(), record->UploadUri.c_str(),
                    static_cast<unsigned long long>(record->UploadBytes), record->Sha256.c_str());
    }
    const auto connected = at("数据库连接成功");
    const auto uploading = at("正在上传[");
    const auto uploaded = at("上传完成：");
    if (mailStepRan) {
        std::printf("backup=%.3f\n", seconds(backup0, backup1));
        if (connected) std::printf("connect=%.3f\n", seconds(backup0, *connected));
        std::printf("archive=%.3f\n", seconds(archive0, archive1));
        double upload = 0;
        if (uploading && uploaded) upload = seconds(*uploading, *uploaded);
        std::printf("upload=%.3f\n", upload);
        std::printf("mail=%.3f\n", seconds(mail0, mail1) - upload);
    }
    std::printf("pauses_skipped=%.3f\n", static_cast<double>(loop.PausedMs) / 1000.0);
    std::printf("rss_kib=%ld\narchiver_rss_kib=%ld\n", StatusKiB("/proc/self/status"), archiverPeakKiB);
    return record && record->Outcome == TCycleOutcome::Sent && mailStepRan ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: cycle_throughput_bench FOLDER TDS_SOURCE SMTP_PORT GATEWAY_ENV|- DATABASES\n");
        return 2;
    }
    try {
        return Run(argv[1], argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    } catch (const Exception& e) {
        std::fprintf(stderr, "cycle_throughput_bench: %s\n", AnsiToUtf8Lenient(e.Message).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cycle_throughput_bench: %s\n", e.what());
    }
    return 1;
}
