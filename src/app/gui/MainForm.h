// The main window: the job list, adding, editing and deleting jobs, and the
// batch run in the Convert button's handler on the user-interface thread.
#pragma once

#include <QTreeWidget>
#include <QWidget>
#include <memory>

#include "app/ConvertJob.h"

class QPushButton;
class QTreeWidgetItem;
class IUserDialogs;

// The list in report view; Enter and Delete go to the window's key handler.
class TJobListView : public QTreeWidget {
    Q_OBJECT
public:
    using QTreeWidget::QTreeWidget;
    std::function<bool(QKeyEvent*)> KeyDown;  // true: consumed

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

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
    QString OpenDialogFilter;  // from the plug-in list, in our own "a|b" form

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

    void RefreshJobRow(QTreeWidgetItem* row);
    TConvertJobItem* JobOf(QTreeWidgetItem* row) const;
    QTreeWidgetItem* AddRow(std::unique_ptr<TConvertJobItem> job);

    static constexpr const char* AbortQuestionCaption = "確認";
    static constexpr const char* AbortQuestion = "変換を中断しますか？";

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    bool EditJob(TConvertJobItem& job);
    void DeleteRow(QTreeWidgetItem* row);
    void ListViewDeletion(QTreeWidgetItem* row);
    void LayoutControls();

    IUserDialogs& FDialogs;
    QTreeWidgetItem* FRunningRow = nullptr;
    bool FCentred = false;
};
