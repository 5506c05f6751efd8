// history_open_bench: how long the history window takes to open a large
// history.jsonl, against the whole-file reader quorvelctl uses and a plain
// read of the bytes; and how long following one appended record takes.
// Usage: history_open_bench [MiB] [rounds]   (run by bench/history_open)
#include <QApplication>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "app/HistoryForm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds of one call, on the steady clock.
double Ms(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A made-up record for task 0–4 from `night` days ago, planned 7 minutes later per task and
// rounded down to the minute.
TRunRecord Night(int task, int night, TTimePoint now) {
    static const char* const names[] = {"夜间备份", "财务系统", "仓库管理", "人事档案", "客户订单"};
    TRunRecord r;
    r.TaskName = names[task % 5];
    r.RecNo = task % 5 + 1;
    r.Planned = std::chrono::floor<std::chrono::minutes>(now - std::chrono::hours(24) * night +
                                                          std::chrono::minutes(7 * task));
    r.Started = *r.Planned + std::chrono::seconds(1);
    r.Ended = r.Started + std::chrono::seconds(120 + night % 600);
    // Nights divisible by 17 fail in the mail step with no parts sent, so the window also shows
    // failures.
    r.Outcome = night % 17 == 0 ? TCycleOutcome::Failed : TCycleOutcome::Sent;
    r.Databases = {"pubs", "northwind", "finance_" + std::to_string(task)};
    r.Archive = "2026120" + std::to_string(night % 10) + "020001.zip";
    // Between 50 MB and 139 MB, depending on night % 90.
    r.ArchiveBytes = 1000000ull * (50 + night % 90);
    r.Parts = 1 + night % 3;
    r.Recipients = {"ops@example.com", "dba@example.com", "boss@example.com"};
    if (r.Outcome == TCycleOutcome::Failed) {
        r.Step = TCycleStep::Mail;
        r.Parts = 0;
        r.Errors = {"Connection timed out while sending the message to smtp.example.com:587"};
    }
    return r;
}

// Takes the upper middle value when the count is even; the vector must not be empty, which rounds
// >= 1 guarantees.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Uses the offscreen platform unless one is set, so the window builds without a display.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    // The process id in the name keeps runs at the same time apart.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorvel-history-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "history.jsonl").string();
    const TTimePoint now = std::chrono::system_clock::now();
    std::size_t written = 0;
    {
        std::ofstream out(path, std::ios::binary);
        std::uint64_t bytes = 0;
        // Writes until the size target is reached. Records n = 0–4 are night 40000, and n = 5–9
        // are night 39999, so later lines are newer.
        for (int n = 0; bytes < static_cast<std::uint64_t>(mib * 1024 * 1024); ++n) {
            const std::string line = FormatRunRecord(Night(n % 5, 40000 - n / 5, now)) + "\n";
            out << line;
            bytes += line.size();
            ++written;
        }
    }
    const auto size = std::filesystem::file_size(path);
    std::printf("history.jsonl: %.1f MiB, %zu records, %d rounds\n", size / 1048576.0, written, rounds);

    std::vector<double> raw, read, feed, window, follow;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // The plain read takes both files, as the readers do.
        const auto bytes = std::filesystem::file_size(path) +
                           (std::filesystem::exists(path + ".1") ? std::filesystem::file_size(path + ".1") : 0);
        raw.push_back(Ms([&] {
            std::size_t got = 0;
            for (const std::string& file : {path + ".1", path}) {
                std::ifstream in(file, std::ios::binary);
                std::ostringstream all;
                all << in.rdbuf();
                got += all.str().size();
            }
            // Reading a different byte count from the one on disk counts as a failure, as do the
            // wrong record counts below.
            if (got != bytes) ++failures;
        }));
        read.push_back(Ms([&] {
            if (TRunHistory(path).Read().Records.size() != written) ++failures;
        }));
        feed.push_back(Ms([&] {
            THistoryFeed f(path);
            THistoryRecords records;
            records.Apply(f.Poll());
            if (records.Records().size() != written) ++failures;
        }));
        // Declared outside the timed lambda so the row checks and Refresh can use the window after
        // it.
        std::unique_ptr<THistoryForm> form;
        window.push_back(Ms([&] {
            form = std::make_unique<THistoryForm>(path);
            form->show();
            form->repaint();
            QCoreApplication::processEvents();
        }));
        if (form->Model->rowCount() != static_cast<int>(written)) {
            std::fprintf(stderr, "the window shows %d rows, not %zu\n", form->Model->rowCount(), written);
            ++failures;
        }
        // The first append rotates the full file: the rounds after it read both files.
        TRunHistory(path).Append(Night(round, 0, now));
        // Times only Refresh picking up the one new record, against the window already open.
        follow.push_back(Ms([&] { form->Refresh(); }));
        if (form->Model->rowCount() != static_cast<int>(written + 1)) {
            std::fprintf(stderr, "the appended record did not show (%d rows, rotated: %d)\n", form->Model->rowCount(),
                         int(std::filesystem::exists(path + ".1")));
            ++failures;
        }
        ++written; // the next round reads the appended record too
    }
    // The folder is removed before any exit, so failed runs clean up too.
    std::filesystem::remove_all(folder);
    // Timings are not trusted if any check failed.
    if (failures) {
        std::fprintf(stderr, "history_open_bench: %d check(s) failed; no figures\n", failures);
        return 1;
    }
    std::printf("%-44s %10s %10s\n", "", "median ms", "fastest ms");
    auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("%-44s %10.1f %10.1f\n", what, Median(v), *std::min_element(v.begin(), v.end()));
    };
    row("plain read of the bytes", raw);
    row("TRunHistory::Read (quorvelctl's reader)", read);
    row("THistoryFeed::Poll + THistoryRecords", feed);
    row("history window open (built, shown, painted)", window);
    row("one appended record followed (Refresh)", follow);
    std::printf("ratios (median): window / aim of 200 ms %.2f (aim: below 1); feed / TRunHistory::Read %.2f; "
                "plain read / feed %.2f\n",
                Median(window) / 200.0, Median(feed) / Median(read), Median(raw) / Median(feed));
    // Exit code 2 means the window median missed 200 ms, and 1 means a check failed.
    return Median(window) < 200.0 ? 0 : 2;
}
