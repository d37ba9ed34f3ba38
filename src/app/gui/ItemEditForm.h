// The job settings dialog: input and output names and which streams to write.
#pragma once

#include <QDialog>

#include "app/ConvertJob.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class IUserDialogs;

class TItemEditForm : public QDialog {
    Q_OBJECT
public:
    // The dialog edits job (not owned); Tag() is 1 once closed with OK.
    TItemEditForm(TConvertJobItem& job, IUserDialogs& dialogs);

    int Tag() const { return FTag; }
    TConvertJobItem& Job() { return FJob; }

    QLineEdit* InputEdit;
    QLineEdit* OutputEdit;
    QPushButton* OutputButton;
    QGroupBox* OptionsGroup;
    QCheckBox* EnableVideo;
    QCheckBox* EnableAudio;
    QCheckBox* RefAVICheckBox;
    QPushButton* OKButton;
    QPushButton* CancelButton;

    static constexpr const char* SaveFilter = "AVI File(*.avi)|*.avi|All files(*.*)|*.*";

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void OKButtonClick();
    void CancelButtonClick();
    void OutputButtonClick();
    void EnableVideoClick();
    void EnableAudioClick();

    TConvertJobItem& FJob;
    IUserDialogs& FDialogs;
    int FTag = 0;
};
