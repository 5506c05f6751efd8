/*
 * Builds the history window: a table of cycles with the newest first, viewed through a filter
 * proxy, a detail pane for the current row, and a chart of archive size and duration for one task.
 * THistoryForm owns a THistoryFeed and polls it in Refresh. Refresh runs on a 150 ms settle timer
 * that file-system watcher signals restart, and again every minute. THistoryModel wraps
 * THistoryRecords and turns each change into rows inserted at the top, a reset, or dataChanged
 * signals, so views keep their selection. Changes to the task, outcome and day combos and to the
 * current row redraw the detail, chart and count line.
 */
#include "app/HistoryForm.h"

#include <QBrush>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QScatterSeries>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>

#include "app/AppIcon.h"

namespace {

// The feed's texts are UTF-8.
QString Text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// The Count enumerator is the number of columns.
constexpr int ColumnCount = static_cast<int>(THistoryColumn::Count);
// The order of the outcome filter entries after the "all" entry.
const TCycleOutcome Outcomes[] = {TCycleOutcome::Sent, TCycleOutcome::Failed, TCycleOutcome::NotMailed,
                                  TCycleOutcome::Running, TCycleOutcome::Interrupted};

// Chart x values and the time axis range both use milliseconds since the epoch.
qint64 MsSinceEpoch(TTimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

} // namespace

// ---------------------------------------------------------------- the model

THistoryModel::THistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

int THistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(records_.Records().size());
}

int THistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// Rows are reversed, so row 0 is the last record: with 10 records, row 0 is index 9. row must be
// below rowCount.
const TRunRecord& THistoryModel::RecordAt(int row) const {
    const auto& records = records_.Records();
    return records[records.size() - 1 - static_cast<std::size_t>(row)];
}

QVariant THistoryModel::data(const QModelIndex& index, int role) const {
    // Rows out of range are turned away before RecordAt indexes.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TRunRecord& r = RecordAt(index.row());
    switch (role) {
    case Qt::DisplayRole: return Text(HistoryCell(r, static_cast<THistoryColumn>(index.column())));
    case Qt::ToolTipRole:
        // The tooltip gives the exact byte count behind the rounded size text.
        if (index.column() == static_cast<int>(THistoryColumn::ArchiveSize) && r.ArchiveBytes > 0)
            return QString::number(r.ArchiveBytes) + QStringLiteral(" 字节");
        return {};
    case Qt::BackgroundRole:
        if (IsFailedCycle(r))
            return QBrush(QColor(255, 220, 220));
        return {};
    case Qt::ForegroundRole:
        if (IsFailedCycle(r))
            return QBrush(QColor(160, 0, 0));
        return {};
    // The raw task name and outcome number, read by the filter and by ChartTask.
    case TaskRole: return Text(r.TaskName);
    case OutcomeRole: return static_cast<int>(r.Outcome);
    default: return {};
    }
}

QVariant THistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Anything other than a horizontal display title falls back to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return QString::fromUtf8(HistoryColumnTitle(static_cast<THistoryColumn>(section)));
}

void THistoryModel::Apply(THistoryFeed::TChange change) {
    // A Reset may change every record, so the whole model is reset.
    if (change.Reset) {
        beginResetModel();
        records_.Apply(std::move(change));
        endResetModel();
        return;
    }
    // Counted before Apply, because CountNew reads the index that Apply changes. New records go to
    // the end of records_, which through the reversed rows shows up as rows 0 to added-1.
    const int added = static_cast<int>(records_.CountNew(change));
    // Newest first: new cycles come in at the top.
    if (added > 0)
        beginInsertRows({}, 0, added - 1);
    // Applying between begin and endInsertRows lets views shift their current index down by the
    // inserted rows.
    const std::vector<std::size_t> replaced = records_.Apply(std::move(change));
    if (added > 0)
        endInsertRows();
    const int total = rowCount();
    for (std::size_t at : replaced) {
        // Positions map to rows through the total after insertion: with 12 rows, position 3 is row
        // 8.
        const int row = total - 1 - static_cast<int>(at);
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
    }
}

// ---------------------------------------------------------------- the filter

void THistoryFilter::SetTask(const QString& task) {
    // invalidateFilter runs filterAcceptsRow again for every row.
    task_ = task;
    invalidateFilter();
}

void THistoryFilter::SetOutcome(int outcome) {
    outcome_ = outcome;
    invalidateFilter();
}

// An empty task accepts all tasks, and a negative outcome (the "all" entry's -1) accepts all
// outcomes.
bool THistoryFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
    const QModelIndex index = sourceModel()->index(row, 0, parent);
    if (!task_.isEmpty() && index.data(THistoryModel::TaskRole).toString() != task_)
        return false;
    return outcome_ < 0 || index.data(THistoryModel::OutcomeRole).toInt() == outcome_;
}

// ---------------------------------------------------------------- the window

THistoryForm::THistoryForm(std::string historyPath, std::function<TTimePoint()> now, QWidget* parent)
    : QWidget(parent, Qt::Window), feed_(std::move(historyPath)), now_(std::move(now)) {
    // Without a given clock, the wall clock decides what "now" is for the chart.
    if (!now_)
        now_ = [] { return std::chrono::system_clock::now(); };
    setObjectName("HistoryForm");
    setWindowTitle(QStringLiteral("运行历史"));
    setWindowIcon(ApplicationIcon());
    resize(980, 640);

    Model = new THistoryModel(this);
    Filter = new THistoryFilter(this);
    Filter->setSourceModel(Model);

    cbTask = new QComboBox(this);
    cbTask->setObjectName("cbTask");
    cbTask->setMinimumContentsLength(12);
    // The "all tasks" entry has empty data, which the filter and ChartTask read as no task chosen;
    // FillTaskFilter keeps it at index 0.
    cbTask->addItem(QStringLiteral("全部任务"), QString());
    cbOutcome = new QComboBox(this);
    cbOutcome->setObjectName("cbOutcome");
    cbOutcome->addItem(QStringLiteral("全部结果"), -1);
    for (TCycleOutcome outcome : Outcomes)
        cbOutcome->addItem(QString::fromUtf8(OutcomeText(outcome)), static_cast<int>(outcome));
    cbDays = new QComboBox(this);
    cbDays->setObjectName("cbDays");
    // Only 30 and 90 are offered; UpdateChart picks the tick count by comparing with 30.
    cbDays->addItem(QStringLiteral("最近30天"), 30);
    cbDays->addItem(QStringLiteral("最近90天"), 90);
    lblState = new QLabel(this);

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("任务："), this));
    bar->addWidget(cbTask);
    bar->addSpacing(12);
    bar->addWidget(new QLabel(QStringLiteral("结果："), this));
    bar->addWidget(cbOutcome);
    bar->addSpacing(12);
    bar->addWidget(new QLabel(QStringLiteral("图表："), this));
    bar->addWidget(cbDays);
    bar->addStretch(1);
    bar->addWidget(lblState);

    tblHistory = new QTableView(this);
    tblHistory->setObjectName("tblHistory");
    tblHistory->setModel(Filter);
    tblHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblHistory->setSelectionMode(QAbstractItemView::SingleSelection);
    tblHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblHistory->setWordWrap(false);
    tblHistory->verticalHeader()->hide();
    tblHistory->verticalHeader()->setDefaultSectionSize(tblHistory->fontMetrics().height() + 6);
    tblHistory->horizontalHeader()->setHighlightSections(false);
    tblHistory->horizontalHeader()->setStretchLastSection(true);
    // One width per column, in the order of THistoryColumn.
    const int widths[ColumnCount] = {110, 120, 150, 60, 70, 80, 140, 90, 45, 200, 160};
    for (int i = 0; i < ColumnCount; ++i)
        tblHistory->setColumnWidth(i, widths[i]);

    mmoDetail = new QPlainTextEdit(this);
    mmoDetail->setObjectName("mmoDetail");
    mmoDetail->setReadOnly(true);
    mmoDetail->setPlaceholderText(QStringLiteral("选择一行查看详细信息"));

    SizeSeries = new QLineSeries(this);
    SizeSeries->setName(QStringLiteral("压缩包大小 (MB)"));
    SizeSeries->setPointsVisible(true);
    DurationSeries = new QLineSeries(this);
    DurationSeries->setName(QStringLiteral("用时 (分钟)"));
    DurationSeries->setPointsVisible(true);
    FailedSeries = new QScatterSeries(this);
    FailedSeries->setName(QStringLiteral("失败"));
    FailedSeries->setColor(QColor(215, 30, 30));
    FailedSeries->setBorderColor(QColor(120, 0, 0));
    FailedSeries->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    FailedSeries->setMarkerSize(11);
    chart_ = new QChart;
    chart_->addSeries(SizeSeries);
    chart_->addSeries(DurationSeries);
    chart_->addSeries(FailedSeries);
    timeAxis_ = new QDateTimeAxis(chart_);
    timeAxis_->setFormat("MM-dd");
    sizeAxis_ = new QValueAxis(chart_);
    sizeAxis_->setTitleText(QStringLiteral("MB"));
    sizeAxis_->setLabelFormat("%.1f");
    durationAxis_ = new QValueAxis(chart_);
    durationAxis_->setTitleText(QStringLiteral("分钟"));
    durationAxis_->setLabelFormat("%.0f");
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(sizeAxis_, Qt::AlignLeft);
    chart_->addAxis(durationAxis_, Qt::AlignRight);
    // The size line and the failure marks share the left MB axis, so each mark sits at its cycle's
    // size; duration has its own axis on the right.
    for (QAbstractSeries* series : {static_cast<QAbstractSeries*>(SizeSeries), static_cast<QAbstractSeries*>(FailedSeries)}) {
        series->attachAxis(timeAxis_);
        series->attachAxis(sizeAxis_);
    }
    DurationSeries->attachAxis(timeAxis_);
    DurationSeries->attachAxis(durationAxis_);
    chart_->legend()->setAlignment(Qt::AlignBottom);
    chvNights = new QChartView(chart_, this); // owns the chart
    chvNights->setObjectName("chvNights");
    chvNights->setRenderHint(QPainter::Antialiasing);
    chvNights->setMinimumSize(420, 260);

    auto* lower = new QSplitter(Qt::Horizontal, this);
    lower->addWidget(mmoDetail);
    lower->addWidget(chvNights);
    lower->setStretchFactor(0, 1);
    lower->setStretchFactor(1, 2);
    lower->setSizes({300, 640}); // the chart needs the width for its dates
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(tblHistory);
    split->addWidget(lower);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    split->setChildrenCollapsible(false);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(split, 1);

    // A task change also redraws the chart, because the chart follows the chosen task.
    connect(cbTask, &QComboBox::currentIndexChanged, this, [this] {
        Filter->SetTask(cbTask->currentData().toString());
        ShowDetail();
        UpdateChart();
        UpdateStateLine();
    });
    // The chart does not filter by outcome, so it is left as it is here.
    connect(cbOutcome, &QComboBox::currentIndexChanged, this, [this] {
        Filter->SetOutcome(cbOutcome->currentData().toInt());
        ShowDetail();
        UpdateStateLine();
    });
    connect(cbDays, &QComboBox::currentIndexChanged, this, [this] {
        chartDays_ = cbDays->currentData().toInt();
        UpdateChart();
    });
    // With no task chosen, the chart follows the current row's task, so a new current row can
    // change it.
    connect(tblHistory->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        ShowDetail();
        UpdateChart();
    });

    // New records show while the window is open: at once when the watcher
    // sees the file change, at the latest with the minute timer.
    watcher_ = new QFileSystemWatcher(this);
    // Each watcher signal restarts this single-shot timer, so a burst of changes leads to one
    // Refresh 150 ms after the last of them.
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(150);
    connect(settle_, &QTimer::timeout, this, [this] { Refresh(); });
    // qOverload picks the start() without arguments, which restarts the timer with its set
    // interval.
    connect(watcher_, &QFileSystemWatcher::fileChanged, settle_, qOverload<>(&QTimer::start));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, settle_, qOverload<>(&QTimer::start));
    minuteTimer_ = new QTimer(this);
    minuteTimer_->setInterval(60000);
    connect(minuteTimer_, &QTimer::timeout, this, [this] { Refresh(); });
    // The minute poll also catches running cycles whose process died without the file changing.
    minuteTimer_->start();

    // The first Poll reads everything, so the window opens filled.
    Refresh();
}

THistoryForm::~THistoryForm() = default;

void THistoryForm::WatchFile() {
    // A rotated or newly made file is a new file to the watcher: watch the
    // name again, and the folder for the file's coming and going.
    const QString path = QString::fromStdString(feed_.Path());
    // The file is added only once it exists and only when the watcher does not already hold it.
    if (QFileInfo::exists(path) && !watcher_->files().contains(path))
        watcher_->addPath(path);
    const QString folder = QFileInfo(path).absolutePath();
    // Watching the folder catches the file being created or rotated.
    if (!watcher_->directories().contains(folder) && QFileInfo(folder).isDir())
        watcher_->addPath(folder);
}

void THistoryForm::Refresh() {
    // Watching comes first, so a file created since the last refresh is watched from now on.
    WatchFile();
    THistoryFeed::TChange change = feed_.Poll();
    // Computed before the change is moved into the model.
    const bool nothingNew = !change.Reset && change.Records.empty();
    // The selected cycle stays selected as rows come in above it: the view's
    // current index follows the inserted rows by itself.
    // Also with nothing new: a running cycle may have died meanwhile.
    Model->Apply(std::move(change));
    // With nothing new, the task list, detail and chart stay as they are; only the count line is
    // redone.
    if (nothingNew) {
        UpdateStateLine();
        return;
    }
    FillTaskFilter();
    ShowDetail();
    UpdateChart();
    UpdateStateLine();
}

// Gathers the unique task names, sorts them, and compares them with the combo's entries after
// "all"; the combo is rebuilt only when they differ.
void THistoryForm::FillTaskFilter() {
    std::vector<std::string> names;
    for (const TRunRecord& r : Model->Records())
        if (std::find(names.begin(), names.end(), r.TaskName) == names.end())
            names.push_back(r.TaskName);
    std::sort(names.begin(), names.end());
    const QString chosen = cbTask->currentData().toString();
    QStringList have;
    for (int i = 1; i < cbTask->count(); ++i)
        have << cbTask->itemData(i).toString();
    QStringList want;
    for (const std::string& name : names)
        want << Text(name);
    if (!chosen.isEmpty() && !want.contains(chosen))
        want << chosen; // a chosen task stays choosable while its rows are gone
    if (have == want)
        return;
    // Signals are blocked so the rebuild does not trigger refiltering; the chosen task is found
    // again by its data, and findData's -1 falls back to index 0.
    const QSignalBlocker block(cbTask);
    while (cbTask->count() > 1)
        cbTask->removeItem(1);
    for (const QString& name : want)
        cbTask->addItem(name, name);
    cbTask->setCurrentIndex(std::max(0, cbTask->findData(chosen)));
}

void THistoryForm::ShowDetail() {
    // The current index is in proxy coordinates, so it is mapped to the source before RecordAt.
    const QModelIndex current = tblHistory->currentIndex();
    if (!current.isValid()) {
        mmoDetail->clear();
        return;
    }
    const TRunRecord& r = Model->RecordAt(Filter->mapToSource(current).row());
    QStringList lines;
    for (const std::string& line : HistoryDetailLines(r))
        lines << Text(line);
    mmoDetail->setPlainText(lines.join('\n'));
}

// The chart's task, in order of preference: the task filter, the current row's task, the newest
// record's task, or empty when there are no records.
QString THistoryForm::ChartTask() const {
    const QString filtered = cbTask->currentData().toString();
    if (!filtered.isEmpty())
        return filtered;
    const QModelIndex current = tblHistory->currentIndex();
    if (current.isValid())
        return current.data(THistoryModel::TaskRole).toString();
    // Model row 0 is the newest record, because rows are reversed.
    return Model->rowCount() > 0 ? Model->index(0, 0).data(THistoryModel::TaskRole).toString() : QString();
}

void THistoryForm::SetChartDays(int days) {
    // A day count that is not offered falls back to the first entry, 30 days.
    cbDays->setCurrentIndex(std::max(0, cbDays->findData(days)));
}

void THistoryForm::UpdateChart() {
    const QString task = ChartTask();
    const TTimePoint now = now_();
    const std::vector<TChartPoint> points = ChartPoints(Model->Records(), task.toStdString(), now, chartDays_);
    QList<QPointF> sizes, durations, failed;
    double maxSize = 0, maxDuration = 0;
    for (const TChartPoint& p : points) {
        const double x = static_cast<double>(MsSinceEpoch(p.Started));
        const double mb = static_cast<double>(p.ArchiveBytes) / (1024.0 * 1024.0);
        const double minutes = static_cast<double>(p.Duration.count()) / 60.0;
        // A night that failed before its archive was made has no size: the
        // line passes over it rather than dipping to zero; its mark stays.
        if (p.ArchiveBytes > 0 || !p.Failed)
            sizes << QPointF(x, mb);
        // Durations are always plotted, failed cycles included.
        durations << QPointF(x, minutes);
        if (p.Failed)
            failed << QPointF(x, mb);
        maxSize = std::max(maxSize, mb);
        maxDuration = std::max(maxDuration, minutes);
    }
    SizeSeries->replace(sizes);
    DurationSeries->replace(durations);
    FailedSeries->replace(failed);
    const qint64 end = MsSinceEpoch(now);
    // The range ends at now and spans chartDays_ days; 30 days is 2,592,000,000 ms.
    timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(end - qint64(chartDays_) * 24 * 3600 * 1000),
                        QDateTime::fromMSecsSinceEpoch(end));
    timeAxis_->setTickCount(chartDays_ == 30 ? 7 : 10);
    // Adds 15% headroom above the largest value, so a 20 MB maximum gives an axis to 23; with no
    // data the axis runs 0 to 1.
    sizeAxis_->setRange(0, maxSize > 0 ? maxSize * 1.15 : 1);
    durationAxis_->setRange(0, maxDuration > 0 ? maxDuration * 1.15 : 1);
    chart_->setTitle(task.isEmpty() ? QStringLiteral("没有记录")
                                    : task + QStringLiteral("：最近%1天").arg(chartDays_));
}

void THistoryForm::UpdateStateLine() {
    // Shows visible rows over all rows, then any skipped lines reported by the feed.
    QString text = QStringLiteral("%1 / %2 次").arg(Filter->rowCount()).arg(Model->rowCount());
    if (feed_.SkippedLines() > 0)
        text += QStringLiteral("，跳过 %1 行损坏的记录").arg(feed_.SkippedLines());
    lblState->setText(text);
}
