/*
 * Answers the windows' questions with Qt's own modal dialogs. Both file dialogs run through
 * RunFileDialog, which turns the program's filter into Qt's form with FilterToNameFilters and sets
 * the file mode and the starting place to suit opening or saving. A cancelled dialog comes back as
 * an empty list, which GetSaveFileName passes on as an empty string.
 */
#include "app/gui/UserDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

QStringList FilterToNameFilters(const QString& filter) {
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    // Description and patterns go in pairs: "AVI|*.avi;*.divx" gives "AVI (*.avi *.divx)". A last
    // field without a partner, as after a closing "|", is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        result << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return result;
}

namespace {

QStringList RunFileDialog(QWidget* parent, const TFileDialogOptions& options, QFileDialog::AcceptMode mode) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(mode);
    // The descriptions already show their patterns; the media patterns are too many to show.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(FilterToNameFilters(options.Filter));
    if (mode == QFileDialog::AcceptOpen) {
        dialog.setFileMode(QFileDialog::ExistingFiles);
        if (!options.Folder.isEmpty()) dialog.setDirectory(options.Folder);
    } else {
        dialog.setFileMode(QFileDialog::AnyFile);
        if (!options.InitialName.isEmpty()) dialog.selectFile(options.InitialName);
    }
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

}  // namespace

QStringList TQtUserDialogs::GetOpenFileNames(QWidget* parent, const TFileDialogOptions& options) {
    return RunFileDialog(parent, options, QFileDialog::AcceptOpen);
}

QString TQtUserDialogs::GetSaveFileName(QWidget* parent, const TFileDialogOptions& options) {
    const QStringList chosen = RunFileDialog(parent, options, QFileDialog::AcceptSave);
    return chosen.isEmpty() ? QString() : chosen.first();
}

bool TQtUserDialogs::AskYesNo(QWidget* parent, const QString& caption, const QString& question) {
    // No is the default button, so a hasty Enter does not agree; whatever is not Yes counts as No.
    return QMessageBox::question(parent, caption, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void TQtUserDialogs::ShowError(QWidget* parent, const QString& message) {
    // The caption is the application name that InstallApplicationLanguage sets.
    QMessageBox::critical(parent, QApplication::applicationName(), message);
}

int TQtUserDialogs::Exec(QDialog& dialog) { return dialog.exec(); }
