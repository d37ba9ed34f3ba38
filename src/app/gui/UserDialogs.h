// Everything the windows ask of the person at the screen: file dialogs, the
// Yes/No question, the error box and the modal run of a dialog. The program
// uses the real Qt dialogs; tests give scripted answers.
#pragma once

#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

struct TFileDialogOptions {
    QString Filter;       // our own "Description|patterns|..." form
    QString Folder;       // open dialog: where it starts ("": where the dialog likes)
    QString InitialName;  // save dialog: the name it starts with, its folder included
};

class IUserDialogs {
public:
    virtual ~IUserDialogs() = default;
    // An empty result means the person cancelled. The open dialog takes several files.
    virtual QStringList GetOpenFileNames(QWidget* parent, const TFileDialogOptions& options) = 0;
    virtual QString GetSaveFileName(QWidget* parent, const TFileDialogOptions& options) = 0;
    virtual bool AskYesNo(QWidget* parent, const QString& caption, const QString& question) = 0;
    virtual void ShowError(QWidget* parent, const QString& message) = 0;
    // Shows a dialog modally; returns QDialog::Accepted or Rejected.
    virtual int Exec(QDialog& dialog) = 0;
};

class TQtUserDialogs : public IUserDialogs {
public:
    QStringList GetOpenFileNames(QWidget* parent, const TFileDialogOptions& options) override;
    QString GetSaveFileName(QWidget* parent, const TFileDialogOptions& options) override;
    bool AskYesNo(QWidget* parent, const QString& caption, const QString& question) override;
    void ShowError(QWidget* parent, const QString& message) override;
    int Exec(QDialog& dialog) override;
};

// "AVI File(*.avi)|*.avi|All files(*.*)|*.*" into the file dialog's name
// filters; each description is kept as it stands and its patterns follow it.
QStringList FilterToNameFilters(const QString& filter);
