// The main window: the job list, adding (by the open dialog, by dropping
// files and folders, from the command line), editing and deleting jobs, and
// the batch run in the Convert button's handler on the user-interface thread.
#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>

#include "app/ConvertJob.h"
#include "app/gui/JobListView.h"
#include "base/Messages.h"

class QPushButton;
class QTreeWidgetItem;
class IUserDialogs;
class TKMFile;

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(IUserDialogs& dialogs);
    ~TMainForm() override;

    TJobListView* ListView;
    QPushButton* AddJobButton;
    QPushButton* DeleteButton;
    QPushButton* RunButton;
    QPushButton* AbortButton;
    QString OpenDialogFilter;  // our own "a|b" form

    bool Running = false;
    bool AbortRequested = false;

    // Handlers (public so tests can drive them the way the controls do).
    void AddJobButtonClick();
    void DeleteButtonClick();
    void ListViewChange();
    void ListViewDblClick();
    bool ListViewKeyDown(QKeyEvent* event);
    void RunButtonClick();
    void AbortButtonClick();

    // One job each with the defaults of a new job and no settings dialog; a
    // folder gives its files in name order. Files no reader opens are listed
    // in one error box at the end.
    void AddFiles(const QStringList& paths);

    void RefreshJobRow(QTreeWidgetItem* row);
    TConvertJobItem* JobOf(QTreeWidgetItem* row) const;
    QTreeWidgetItem* AddRow(std::unique_ptr<TConvertJobItem> job);

    // The Abort button's caption while a batch runs.
    static constexpr const char* AbortingCaption = KOMRI_TEXT("中断");
    static constexpr const char* AbortQuestionCaption = KOMRI_TEXT("確認");
    static constexpr const char* AbortQuestion = KOMRI_TEXT("変換を中断しますか？");
    // The error box lists at most this many files, then how many more failed.
    static constexpr int ListedOpenErrors = 20;
    static constexpr const char* MoreFilesNotOpened = KOMRI_TEXT("ほか %d 個のファイルも開けません");

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    bool EditJob(TConvertJobItem& job);
    std::unique_ptr<TConvertJobItem> ProbeNewJob(const QString& path, std::shared_ptr<TKMFile>& file, QStringList& errors);
    void ShowOpenErrors(const QStringList& errors);
    void DeleteRow(QTreeWidgetItem* row);
    void ListViewDeletion(QTreeWidgetItem* row);
    void LayoutControls();

    IUserDialogs& FDialogs;
    QTreeWidgetItem* FRunningRow = nullptr;
    bool FCentred = false;
};
