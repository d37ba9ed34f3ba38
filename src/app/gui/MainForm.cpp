#include "app/gui/MainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeWidgetItem>

#include "app/gui/FormStyle.h"
#include "app/gui/ItemEditForm.h"
#include "app/gui/UserDialogs.h"
#include "app/NewJob.h"
#include "base/Exceptions.h"
#include "base/System.h"
#include "plugin/KOMRI_Manager.h"

namespace {

constexpr const char* VideoFilesFormat = "動画ファイル(%s)|%s";

// A row owns its job.
class TJobRow : public QTreeWidgetItem {
public:
    explicit TJobRow(std::unique_ptr<TConvertJobItem> job) : Job(std::move(job)) {}
    std::unique_ptr<TConvertJobItem> Job;
};

// The hourglass for the life of the object.
class TBusyCursor {
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

void TJobListView::keyPressEvent(QKeyEvent* event) {
    if (KeyDown && KeyDown(event)) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

TMainForm::TMainForm(IUserDialogs& dialogs) : QWidget(nullptr), FDialogs(dialogs) {
    setWindowTitle(QStringLiteral("KOMRI Reader Codec v. 1.03b"));
    setFont(FormFont());
    resize(528, 300);
    setMinimumSize(526, 300);

    ListView = new TJobListView(this);
    ListView->setColumnCount(3);
    ListView->setHeaderLabels({QStringLiteral("Output File"), QStringLiteral("Input File"), QStringLiteral("Options")});
    ListView->setColumnWidth(0, 200);
    ListView->setColumnWidth(1, 150);
    ListView->setColumnWidth(2, 149);
    ListView->setRootIsDecorated(false);
    ListView->setItemsExpandable(false);
    ListView->setUniformRowHeights(true);
    ListView->setSortingEnabled(false);
    ListView->header()->setSectionsClickable(false);
    ListView->header()->setStretchLastSection(false);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The selection stays visible when the list loses focus.
    QPalette p = ListView->palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
    ListView->setPalette(p);
    ListView->KeyDown = [this](QKeyEvent* e) { return ListViewKeyDown(e); };

    AddJobButton = new QPushButton(QStringLiteral("Add Job"), this);
    DeleteButton = new QPushButton(QStringLiteral("Delete Job"), this);
    RunButton = new QPushButton(QStringLiteral("Convert"), this);
    AbortButton = new QPushButton(QStringLiteral("Abort"), this);
    RunButton->setEnabled(false);

    connect(AddJobButton, &QPushButton::clicked, this, [this] { AddJobButtonClick(); });
    connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
    connect(RunButton, &QPushButton::clicked, this, [this] { RunButtonClick(); });
    connect(AbortButton, &QPushButton::clicked, this, [this] { AbortButtonClick(); });
    connect(ListView, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewChange(); });
    connect(ListView, &QTreeWidget::itemDoubleClicked, this, [this] { ListViewDblClick(); });
    connect(ListView->model(), &QAbstractItemModel::rowsInserted, this, [this] { ListViewChange(); });
    connect(ListView->model(), &QAbstractItemModel::rowsRemoved, this, [this] { ListViewChange(); });

    LayoutControls();
    FormCreate();
}

TMainForm::~TMainForm() {
    // Closing the program destroys the rows' jobs.
    while (ListView->topLevelItemCount() > 0) DeleteRow(ListView->topLevelItem(ListView->topLevelItemCount() - 1));
}

void TMainForm::FormCreate() {
    OpenDialogFilter = QString::fromStdString(PluginList().BuildFilter(KM_STREAM_VIDEO, VideoFilesFormat, ""));
    ListViewChange();
}

void TMainForm::LayoutControls() {
    // The list fills the window above the buttons; the buttons keep their distance to the bottom edge.
    const int w = width(), h = height();
    constexpr int ButtonW = 75, ButtonH = 25, Margin = 8;
    ListView->setGeometry(0, 0, w, h - ButtonH - 2 * Margin);
    const int y = h - ButtonH - Margin;
    AddJobButton->setGeometry(Margin, y, ButtonW, ButtonH);
    DeleteButton->setGeometry(Margin + ButtonW + 6, y, ButtonW, ButtonH);
    AbortButton->setGeometry(w - Margin - ButtonW, y, ButtonW, ButtonH);
    RunButton->setGeometry(w - Margin - 2 * ButtonW - 6, y, ButtonW, ButtonH);
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutControls();
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FCentred) {
        FCentred = true;
        CentreOnScreen(*this);
    }
}

TConvertJobItem* TMainForm::JobOf(QTreeWidgetItem* row) const {
    auto* jobRow = dynamic_cast<TJobRow*>(row);
    return jobRow ? jobRow->Job.get() : nullptr;
}

QTreeWidgetItem* TMainForm::AddRow(std::unique_ptr<TConvertJobItem> job) {
    auto* row = new TJobRow(std::move(job));
    ListView->addTopLevelItem(row);
    RefreshJobRow(row);
    return row;
}

void TMainForm::RefreshJobRow(QTreeWidgetItem* row) {
    TConvertJobItem* job = JobOf(row);
    if (!job) return;
    row->setText(0, QString::fromStdString(job->OutputFile));
    row->setText(1, QString::fromStdString(job->InputFile));
    row->setText(2, QString::fromStdString(job->Status));
    ListView->viewport()->update(ListView->visualItemRect(row));
}

bool TMainForm::EditJob(TConvertJobItem& job) {
    TItemEditForm dialog(job, FDialogs);
    FDialogs.Exec(dialog);
    return dialog.Tag() == 1;
}

void TMainForm::AddJobButtonClick() {
    TFileDialogOptions options;
    options.Filter = OpenDialogFilter;
    QString chosen = FDialogs.GetOpenFileName(this, options);
    if (chosen.isEmpty()) return;  // cancelled: silently

    std::shared_ptr<TKMFile> file;
    try {
        TBusyCursor busy;
        file = PluginList().OpenFile(chosen.toStdString(), KM_STREAM_VIDEO | KM_STREAM_AUDIO);
    } catch (const std::exception& e) {
        FDialogs.ShowError(this, QString::fromUtf8(e.what()));
        return;
    }

    auto job = std::make_unique<TConvertJobItem>(MakeNewJob(chosen.toStdString(), file->FileInfo()));
    file.reset();  // the conversion opens the file again
    if (EditJob(*job)) AddRow(std::move(job));
}

void TMainForm::ListViewDblClick() {
    QTreeWidgetItem* row = ListView->currentItem();
    if (!row || !row->isSelected() || Running) return;  // no editing while a batch runs
    if (TConvertJobItem* job = JobOf(row); job && EditJob(*job)) RefreshJobRow(row);
}

void TMainForm::DeleteButtonClick() {
    if (Running) return;  // the batch counted the rows at its start
    QList<QTreeWidgetItem*> selected = ListView->selectedItems();
    if (!selected.isEmpty()) DeleteRow(selected.first());
}

void TMainForm::DeleteRow(QTreeWidgetItem* row) {
    ListViewDeletion(row);
    delete row;
}

void TMainForm::ListViewDeletion(QTreeWidgetItem* row) {
    if (!Running) RunButton->setEnabled(ListView->topLevelItemCount() - 1 > 0);
    (void)row;  // the row's destructor frees its job
}

void TMainForm::ListViewChange() {
    if (!Running) RunButton->setEnabled(ListView->topLevelItemCount() > 0);
    DeleteButton->setEnabled(!ListView->selectedItems().isEmpty() && !Running);
}

bool TMainForm::ListViewKeyDown(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        ListViewDblClick();
        return true;
    }
    if (event->key() == Qt::Key_Delete) {
        DeleteButtonClick();
        return true;
    }
    return false;
}

namespace {

// What the conversion needs of the window while it runs.
class TWindowConvertHost : public TConvertJobHost {
public:
    explicit TWindowConvertHost(TMainForm& form) : FForm(form) {}
    void RefreshJobRow(TConvertJobItem& job) override {
        for (int i = 0; i < FForm.ListView->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = FForm.ListView->topLevelItem(i);
            if (FForm.JobOf(row) == &job) FForm.RefreshJobRow(row);
        }
    }
    void ProcessMessages() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }
    bool AbortRequested() override { return FForm.AbortRequested; }

private:
    TMainForm& FForm;
};

}  // namespace

void TMainForm::RunButtonClick() {
    const QString abortCaption = AbortButton->text();
    RunButton->setEnabled(false);
    AbortButton->setText(QStringLiteral("中断"));
    AddJobButton->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    Running = true;
    AbortRequested = false;
    DeleteButton->setEnabled(false);  // no row may go while the batch runs

    // The rows are counted once; the batch stops after the job during which an abort came.
    std::vector<TConvertJobItem*> jobs;
    for (int i = 0; i < ListView->topLevelItemCount(); ++i)
        if (TConvertJobItem* job = JobOf(ListView->topLevelItem(i))) jobs.push_back(job);
    TWindowConvertHost host(*this);
    try {
        RunConvertBatch(jobs, host, PluginList());
    } catch (const EAbort&) {
    }

    RunButton->setEnabled(true);
    AbortButton->setText(abortCaption);
    AbortButton->setEnabled(true);
    AddJobButton->setEnabled(true);
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    Running = false;
    ListViewChange();
}

void TMainForm::AbortButtonClick() {
    if (!Running) {
        close();
        return;
    }
    if (FDialogs.AskYesNo(this, QString::fromUtf8(AbortQuestionCaption), QString::fromUtf8(AbortQuestion))) {
        AbortButton->setEnabled(false);
        AbortRequested = true;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
}

bool TMainForm::FormCloseQuery() {
    if (!Running) return true;
    if (FDialogs.AskYesNo(this, QString::fromUtf8(AbortQuestionCaption), QString::fromUtf8(AbortQuestion))) {
        AbortButton->setEnabled(false);
        AbortRequested = true;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    return AbortRequested;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}
