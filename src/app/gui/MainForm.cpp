/*
 * Runs the main window: it fills the job list, lets jobs be edited or deleted, and converts them
 * one after another. Each row owns its job, so deleting the row frees it. RunButtonClick does the
 * whole batch on the user-interface thread and handles waiting events through its host object, so
 * other handlers can run inside it. Running makes them refuse changes to the list meanwhile, and
 * AbortRequested carries the user's wish to stop back to the batch. Progress returns through
 * RefreshJobRow, which gives the running row its percentage and paints it at once.
 */
#include "app/gui/MainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTreeWidgetItem>
#include <QUrl>

#include "app/NewJob.h"
#include "app/gui/FormStyle.h"
#include "app/gui/ItemEditForm.h"
#include "app/gui/OpenFilter.h"
#include "app/gui/UserDialogs.h"
#include "app/gui/UserSettings.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/System.h"
#include "plugin/KOMRI_Manager.h"

namespace {

// FirstWidth is also the list width for which the column widths in the constructor are given.
constexpr int FirstWidth = 528, FirstHeight = 300;

// A row owns its job.
class TJobRow : public QTreeWidgetItem {
public:
    // Takes over the job. The base class has a virtual destructor, so deleting the row through a
    // QTreeWidgetItem pointer frees the job too.
    explicit TJobRow(std::unique_ptr<TConvertJobItem> job) : Job(std::move(job)) {}
    std::unique_ptr<TConvertJobItem> Job;
};

// The hourglass for the life of the object.
class TBusyCursor {
public:
    // Override cursors form a stack, so each one set needs its own restore; the destructor does
    // this even when an exception leaves the scope.
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
};

// The local files of a drop; other addresses are passed over.
QStringList DroppedFiles(const QMimeData* data) {
    QStringList files;
    if (!data) return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

// Folders give their files (not their folders nor hidden files) in name order.
QStringList ExpandFolders(const QStringList& paths) {
    QStringList files;
    for (const QString& path : paths) {
        if (!QFileInfo(path).isDir()) {
            // A path that is not a folder passes unchanged, even if nothing exists there;
            // ProbeNewJob finds out whether it opens.
            files << path;
            continue;
        }
        const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& entry : entries) files << entry.absoluteFilePath();
    }
    return files;
}

}  // namespace

TMainForm::TMainForm(IUserDialogs& dialogs) : QWidget(nullptr), FDialogs(dialogs) {
    setWindowTitle(QStringLiteral("KOMRI Reader Codec v. 1.03b"));
    setFont(FormFont());
    setMinimumSize(526, 300);
    resize(RememberedWindowSize(QSize(FirstWidth, FirstHeight)));
    setAcceptDrops(true);

    ListView = new TJobListView(this);
    ListView->setColumnCount(3);
    ListView->setHeaderLabels({QStringLiteral("Output File"), QStringLiteral("Input File"), QStringLiteral("Options")});
    ListView->setRootIsDecorated(false);
    ListView->setItemsExpandable(false);
    ListView->setUniformRowHeights(true);
    // Rows stay in the order they were added, which is also the order of the batch.
    ListView->setSortingEnabled(false);
    ListView->header()->setSectionsClickable(false);
    // A stretched last column would override the width that ShareWidth gives it.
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
    // There is nothing to convert until the first row arrives; ListViewChange then enables the
    // button.
    RunButton->setEnabled(false);

    connect(AddJobButton, &QPushButton::clicked, this, [this] { AddJobButtonClick(); });
    connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
    connect(RunButton, &QPushButton::clicked, this, [this] { RunButtonClick(); });
    connect(AbortButton, &QPushButton::clicked, this, [this] { AbortButtonClick(); });
    connect(ListView, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewChange(); });
    connect(ListView, &QTreeWidget::itemDoubleClicked, this, [this] { ListViewDblClick(); });
    // Rows come and go without always changing the selection, so the buttons follow the model's
    // signals as well.
    connect(ListView->model(), &QAbstractItemModel::rowsInserted, this, [this] { ListViewChange(); });
    connect(ListView->model(), &QAbstractItemModel::rowsRemoved, this, [this] { ListViewChange(); });

    // The list must have its size before SetColumnShares, which applies the shares to the current
    // width at once.
    LayoutControls();
    // The columns' widths at the first size; the list spans the window.
    ListView->SetColumnShares({200, 150, 149}, FirstWidth);
    FormCreate();
}

// The rows go while the buttons still exist, because each removal emits rowsRemoved and
// ListViewChange then uses them. Starting from the last row, the loop ends when none is left.
TMainForm::~TMainForm() {
    // Closing the program destroys the rows' jobs.
    while (ListView->topLevelItemCount() > 0) DeleteRow(ListView->topLevelItem(ListView->topLevelItemCount() - 1));
}

void TMainForm::FormCreate() { OpenDialogFilter = QString::fromStdString(BuildOpenDialogFilter(PluginList())); }

void TMainForm::LayoutControls() {
    // The list fills the window above the buttons; the buttons keep their distance to the bottom edge.
    const int w = width(), h = height();
    constexpr int ButtonW = 75, ButtonH = 25, Margin = 8;
    // In a window of 528 by 300 the list is 300 - 25 - 16 = 259 high and the buttons stand at y =
    // 267. Abort starts at x = 445 and Convert at 364, which leaves 6 pixels between them.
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
    // Only the first showing centres the window; later ones leave it where the user put it.
    if (!FCentred) {
        FCentred = true;
        CentreOnScreen(*this);
    }
}

// Returns null for a null row or one that is not a TJobRow. The row keeps the job, so the pointer
// is good only as long as the row lives.
TConvertJobItem* TMainForm::JobOf(QTreeWidgetItem* row) const {
    auto* jobRow = dynamic_cast<TJobRow*>(row);
    return jobRow ? jobRow->Job.get() : nullptr;
}

QTreeWidgetItem* TMainForm::AddRow(std::unique_ptr<TConvertJobItem> job) {
    auto* row = new TJobRow(std::move(job));
    // The list takes the row over here. It must be in the list before the refresh, which looks up
    // its place there to paint it.
    ListView->addTopLevelItem(row);
    RefreshJobRow(row);
    return row;
}

void TMainForm::RefreshJobRow(QTreeWidgetItem* row) {
    TConvertJobItem* job = JobOf(row);
    if (!job) return;
    const QString texts[] = {QString::fromStdString(job->OutputFile), QString::fromStdString(job->InputFile),
                             QString::fromStdString(job->Status)};
    for (int column = 0; column < 3; ++column) {
        row->setText(column, texts[column]);
        row->setToolTip(column, texts[column]);
    }
    // Only the running row gets a percentage; the invalid value for the others makes the delegate
    // draw plain text.
    row->setData(StatusColumn, ProgressRole, row == FRunningRow ? QVariant(job->Progress) : QVariant());
    // The batch keeps the event loop busy, so waiting for an ordinary repaint would show progress
    // late.
    ListView->PaintRowNow(row);
}

bool TMainForm::EditJob(TConvertJobItem& job) {
    TItemEditForm dialog(job, FDialogs);
    FDialogs.Exec(dialog);
    // Without OK the dialog has not touched the job, so the caller can drop it or leave its row
    // alone.
    if (dialog.Tag() != 1) return false;
    // The reference box counts for new jobs only while it could be changed.
    if (job.VideoOutput) RememberReferenceVideo(job.ReferenceVideo);
    return true;
}

// Returns the new job, or null with a line added to errors. The opened file goes out through file,
// so the caller decides how long it stays open.
std::unique_ptr<TConvertJobItem> TMainForm::ProbeNewJob(const QString& path, std::shared_ptr<TKMFile>& file,
                                                         QStringList& errors) {
    try {
        // The cursor lasts for the try block only, so the hourglass is gone before a settings
        // dialog appears.
        TBusyCursor busy;
        file = PluginList().OpenFile(path.toStdString(), KM_STREAM_VIDEO | KM_STREAM_AUDIO);
    } catch (const std::exception& e) {
        errors << QString::fromStdString(JobErrorText(e));
        return nullptr;
    }
    auto job = std::make_unique<TConvertJobItem>(MakeNewJob(path.toStdString(), file->FileInfo()));
    // The remembered choice applies only when the new job writes video.
    job->ReferenceVideo = job->VideoOutput && RememberedReferenceVideo();
    return job;
}

void TMainForm::ShowOpenErrors(const QStringList& errors) {
    if (errors.isEmpty()) return;
    // With 23 errors the box shows 20 lines and then one that counts the other 3; with exactly 20
    // there is no extra line.
    QStringList lines = errors.mid(0, ListedOpenErrors);
    if (errors.size() > ListedOpenErrors)
        lines << QString::fromStdString(Format(Tr(MoreFilesNotOpened), static_cast<int>(errors.size() - ListedOpenErrors)));
    FDialogs.ShowError(this, lines.join(QLatin1Char('\n')));
}

void TMainForm::AddJobButtonClick() {
    TFileDialogOptions options;
    options.Filter = OpenDialogFilter;
    options.Folder = RememberedFolder(OpenDialogName);
    const QStringList chosen = FDialogs.GetOpenFileNames(this, options);
    if (chosen.isEmpty()) return;  // cancelled: silently
    // The folder is remembered from the choice itself, whether or not the files can be opened.
    RememberFolderOf(OpenDialogName, chosen.first());

    // Each file in turn: opened, its settings dialog, then closed again (the
    // conversion opens it anew); a cancelled dialog passes over that file.
    QStringList errors;
    for (const QString& path : chosen) {
        // Declared inside the loop, so the file stays open during its settings dialog and is let
        // go before the next one.
        std::shared_ptr<TKMFile> file;
        std::unique_ptr<TConvertJobItem> job = ProbeNewJob(path, file, errors);
        if (job && EditJob(*job)) AddRow(std::move(job));
    }
    ShowOpenErrors(errors);
}

void TMainForm::AddFiles(const QStringList& paths) {
    if (Running) return;  // the batch counted the rows at its start
    QStringList errors;
    for (const QString& path : ExpandFolders(paths)) {
        std::shared_ptr<TKMFile> file;
        if (std::unique_ptr<TConvertJobItem> job = ProbeNewJob(path, file, errors)) {
            // Lets go of the file before the row is added; no dialog here needs it open.
            file.reset();
            AddRow(std::move(job));
        }
    }
    // Failures are gathered over the whole loop, so many bad files give one box and do not hold up
    // the good ones.
    ShowOpenErrors(errors);
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    // A drag that is not accepted here gives no drop, so the pointer already shows that a running
    // batch or a drag without local files is refused.
    if (!Running && !DroppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
    if (!Running && !DroppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
    const QStringList files = DroppedFiles(event->mimeData());
    // Running is tested again, since the state at the drop is what counts.
    if (Running || files.isEmpty()) return;
    event->acceptProposedAction();
    AddFiles(files);
}

void TMainForm::ListViewDblClick() {
    QTreeWidgetItem* row = ListView->currentItem();
    // Enter comes here as well, so there may be no current row, or one that is current but not
    // selected.
    if (!row || !row->isSelected() || Running) return;  // no editing while a batch runs
    if (TConvertJobItem* job = JobOf(row); job && EditJob(*job)) RefreshJobRow(row);
}

void TMainForm::DeleteButtonClick() {
    if (Running) return;  // the batch counted the rows at its start
    QList<QTreeWidgetItem*> selected = ListView->selectedItems();
    // The list allows a single selection, so the first entry is the only one.
    if (!selected.isEmpty()) DeleteRow(selected.first());
}

void TMainForm::DeleteRow(QTreeWidgetItem* row) {
    // Must come before the delete, because ListViewDeletion counts the row as still present.
    ListViewDeletion(row);
    delete row;
}

void TMainForm::ListViewDeletion(QTreeWidgetItem* row) {
    // The row is still in the count: with one row left, 1 - 1 = 0 turns Convert off.
    if (!Running) RunButton->setEnabled(ListView->topLevelItemCount() - 1 > 0);
    (void)row;  // the row's destructor frees its job
}

void TMainForm::ListViewChange() {
    // During a batch the button is left as RunButtonClick set it, that is, disabled.
    if (!Running) RunButton->setEnabled(ListView->topLevelItemCount() > 0);
    DeleteButton->setEnabled(!ListView->selectedItems().isEmpty() && !Running);
}

// True means the key is used up, even if the handler found nothing to do; the list then does not
// see it.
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
    TWindowConvertHost(TMainForm& form, QTreeWidgetItem* row) : FForm(form), FRow(row) {}
    // The row stands for the job, so the argument is not needed.
    void RefreshJobRow(TConvertJobItem&) override { FForm.RefreshJobRow(FRow); }
    // Lets clicks, repaints and a close request through in mid-conversion; their handlers run
    // nested inside RunButtonClick.
    void ProcessMessages() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }
    bool AbortRequested() override { return FForm.AbortRequested; }

private:
    TMainForm& FForm;
    QTreeWidgetItem* FRow;
};

}  // namespace

void TMainForm::RunButtonClick() {
    const QString abortCaption = AbortButton->text();
    RunButton->setEnabled(false);
    AbortButton->setText(QString::fromUtf8(Tr(AbortingCaption)));
    AddJobButton->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Set before the first job, because events handled during it rely on this flag to leave the
    // list alone.
    Running = true;
    AbortRequested = false;
    DeleteButton->setEnabled(false);  // no row may go while the batch runs

    // The rows are counted once; one job at a time, so that its row knows it
    // runs (the progress bar); the batch stops after the job during which an
    // abort came.
    std::vector<QTreeWidgetItem*> rows;
    // The row pointers stay valid for the whole batch, as adding and deleting are blocked until it
    // ends.
    for (int i = 0; i < ListView->topLevelItemCount(); ++i)
        if (JobOf(ListView->topLevelItem(i))) rows.push_back(ListView->topLevelItem(i));
    for (QTreeWidgetItem* row : rows) {
        TWindowConvertHost host(*this, row);
        // Set before the job starts, so that its first refresh already shows the bar.
        FRunningRow = row;
        // No job may write over the input of another row.
        std::vector<std::string> otherInputs;
        for (QTreeWidgetItem* other : rows)
            if (other != row) otherInputs.push_back(JobOf(other)->InputFile);
        // For the second of three rows, otherInputs holds the inputs of the first and third.
        RunConvertJob(*JobOf(row), host, PluginList(), otherInputs);
        // Cleared before the refresh, which then replaces the bar with the final status text.
        FRunningRow = nullptr;
        RefreshJobRow(row);
        if (AbortRequested) break;
    }

    // Puts the controls back. An abort adds a second hourglass to the first, so the cursor loop
    // below empties the whole stack instead of restoring once.
    RunButton->setEnabled(true);
    AbortButton->setText(abortCaption);
    AbortButton->setEnabled(true);
    AddJobButton->setEnabled(true);
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    Running = false;
    // Comes after Running is cleared; before that it would keep Delete disabled.
    ListViewChange();
}

void TMainForm::AbortButtonClick() {
    // With no batch running the button closes the window.
    if (!Running) {
        close();
        return;
    }
    if (FDialogs.AskYesNo(this, QString::fromUtf8(Tr(AbortQuestionCaption)), QString::fromUtf8(Tr(AbortQuestion)))) {
        AbortButton->setEnabled(false);
        // Only records the wish: the host passes it to the conversion, and the batch loop checks
        // it after the job. The button is off by then, so the question is not asked twice from
        // here.
        AbortRequested = true;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
}

bool TMainForm::FormCloseQuery() {
    if (!Running) return true;
    if (FDialogs.AskYesNo(this, QString::fromUtf8(Tr(AbortQuestionCaption)), QString::fromUtf8(Tr(AbortQuestion)))) {
        AbortButton->setEnabled(false);
        AbortRequested = true;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    // Returns the flag, not the answer, so an abort requested earlier lets the window close even
    // after a No.
    return AbortRequested;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    // A maximized or full-screen window stores its normal size, so the next start does not take
    // the screen's size for the window's own.
    RememberWindowSize(isMaximized() || isFullScreen() ? normalGeometry().size() : size());
    event->accept();
}
