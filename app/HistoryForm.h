#pragma once
// The window "运行历史": the cycles of history.jsonl (and its rotated file)
// newest first, filtered by task and outcome, the errors of the selected
// cycle, and a chart of one task's nights (archive size and duration, failed
// nights marked). It follows the file while it is open.
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QWidget>
#include <functional>

#include "app/HistoryFeed.h"

class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QPlainTextEdit;
class QTableView;
class QTimer;
class QChart;
class QChartView;
class QLineSeries;
class QScatterSeries;
class QDateTimeAxis;
class QValueAxis;

// The cycles, newest first.
class THistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum { TaskRole = Qt::UserRole + 1, OutcomeRole };
    explicit THistoryModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Takes what the feed read.
    void Apply(THistoryFeed::TChange change);
    const std::vector<TRunRecord>& Records() const { return records_.Records(); }
    const TRunRecord& RecordAt(int row) const;

private:
    THistoryRecords records_;
};

// Rows of one task and one outcome (either may be "all").
class THistoryFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void SetTask(const QString& task); // empty: all
    void SetOutcome(int outcome);      // a TCycleOutcome, or -1 for all

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    QString task_;
    int outcome_ = -1;
};

class THistoryForm : public QWidget {
    Q_OBJECT
public:
    // `historyPath`: history.jsonl. `now`: the clock of the chart's period.
    explicit THistoryForm(std::string historyPath, std::function<TTimePoint()> now = {}, QWidget* parent = nullptr);
    ~THistoryForm() override;

    // Reads what was appended since the last look; the watcher and a minute
    // timer call it while the window is open.
    void Refresh();
    // The task the chart shows: the task filter's, else the selected row's,
    // else the newest cycle's.
    QString ChartTask() const;
    void SetChartDays(int days); // 30 or 90

    THistoryModel* Model = nullptr;
    THistoryFilter* Filter = nullptr;
    QComboBox* cbTask = nullptr;    // "全部任务", then each task of the history
    QComboBox* cbOutcome = nullptr; // "全部结果", then each outcome
    QComboBox* cbDays = nullptr;    // "最近30天", "最近90天"
    QTableView* tblHistory = nullptr;
    QPlainTextEdit* mmoDetail = nullptr;
    QLabel* lblState = nullptr; // cycles shown, lines skipped
    QChartView* chvNights = nullptr;
    QLineSeries* SizeSeries = nullptr;       // MB per cycle
    QLineSeries* DurationSeries = nullptr;   // minutes per cycle
    QScatterSeries* FailedSeries = nullptr;  // failed cycles, at their size
    int ChartDays() const { return chartDays_; }

private:
    void WatchFile();
    void FillTaskFilter();
    void ShowDetail();
    void UpdateChart();
    void UpdateStateLine();

    THistoryFeed feed_;
    std::function<TTimePoint()> now_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* minuteTimer_ = nullptr;
    QTimer* settle_ = nullptr; // gathers a burst of change notices into one read
    QChart* chart_ = nullptr;
    QDateTimeAxis* timeAxis_ = nullptr;
    QValueAxis* sizeAxis_ = nullptr;
    QValueAxis* durationAxis_ = nullptr;
    int chartDays_ = 30;
};
