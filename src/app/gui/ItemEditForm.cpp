/*
 * Shows one job's settings and writes them back when the user confirms. The constructor builds the
 * controls at fixed positions and ends with FormShow, which copies the job into them. From then on
 * the edits live in the controls alone, until OKButtonClick copies them into the job, sets FTag to
 * 1 and accepts. Cancel, Esc and the close button leave both the job and FTag as they were. The
 * job and the dialogs object are held by reference, so both must outlive the form.
 */
#include "app/gui/ItemEditForm.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "app/gui/FormStyle.h"
#include "app/gui/UserDialogs.h"
#include "app/gui/UserSettings.h"

TItemEditForm::TItemEditForm(TConvertJobItem& job, IUserDialogs& dialogs)
    : QDialog(nullptr), FJob(job), FDialogs(dialogs) {
    setWindowTitle(QStringLiteral("Reference AVI settings"));
    setFont(FormFont());
    setFixedSize(354, 191);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto* inputLabel = new QLabel(QStringLiteral("Input file:"), this);
    inputLabel->setGeometry(8, 12, 70, 16);
    InputEdit = new QLineEdit(this);
    InputEdit->setGeometry(80, 8, 266, 22);
    InputEdit->setReadOnly(true);
    // The read-only field takes the button colour as its background, so that it does not look like
    // a field to type in.
    QPalette face = InputEdit->palette();
    face.setColor(QPalette::Base, palette().color(QPalette::Button));
    InputEdit->setPalette(face);

    auto* outputLabel = new QLabel(QStringLiteral("Output file:"), this);
    outputLabel->setGeometry(8, 42, 70, 16);
    OutputEdit = new QLineEdit(this);
    OutputEdit->setGeometry(80, 38, 190, 22);
    OutputButton = new QPushButton(QStringLiteral("Browse"), this);
    OutputButton->setGeometry(276, 37, 70, 24);

    OptionsGroup = new QGroupBox(QStringLiteral("Output options"), this);
    OptionsGroup->setGeometry(8, 68, 338, 84);
    EnableVideo = new QCheckBox(QStringLiteral("Video Output"), OptionsGroup);
    EnableVideo->setGeometry(12, 20, 310, 18);
    EnableAudio = new QCheckBox(QStringLiteral("Audio Output"), OptionsGroup);
    EnableAudio->setGeometry(12, 40, 310, 18);
    RefAVICheckBox = new QCheckBox(QStringLiteral("Video Output by KOMRI Reader Codec"), OptionsGroup);
    RefAVICheckBox->setGeometry(12, 60, 310, 18);
    // All three boxes start disabled; FormShow enables those that the input's streams and the
    // video box allow.
    EnableVideo->setEnabled(false);
    EnableAudio->setEnabled(false);
    RefAVICheckBox->setEnabled(false);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setGeometry(190, 160, 75, 25);
    OKButton->setDefault(true);
    OKButton->setAutoDefault(true);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setGeometry(271, 160, 75, 25);
    CancelButton->setAutoDefault(false);

    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
    connect(OutputButton, &QPushButton::clicked, this, [this] { OutputButtonClick(); });
    // clicked comes from a user's click but not from setChecked, so code that sets the boxes must
    // call the handler itself, as FormShow does.
    connect(EnableVideo, &QCheckBox::clicked, this, [this] { EnableVideoClick(); });
    connect(EnableAudio, &QCheckBox::clicked, this, [this] { EnableAudioClick(); });
    // Esc closes like Cancel (QDialog's reject), without writing anything.

    FormShow();
}

void TItemEditForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CentreOnScreen(*this);
}

void TItemEditForm::FormShow() {
    InputEdit->setText(QString::fromStdString(FJob.InputFile));
    OutputEdit->setText(QString::fromStdString(FJob.OutputFile));
    // Streams is a bit mask. An input with sound alone leaves the video box disabled, yet its
    // check mark still comes from the job.
    EnableVideo->setEnabled((FJob.FileInfo.Streams & KM_STREAM_VIDEO) != 0);
    EnableAudio->setEnabled((FJob.FileInfo.Streams & KM_STREAM_AUDIO) != 0);
    EnableVideo->setChecked(FJob.VideoOutput);
    EnableAudio->setChecked(FJob.AudioOutput);
    RefAVICheckBox->setChecked(FJob.ReferenceVideo);
    // Brings the reference box and OK into line with the check marks just set; this must come
    // after them.
    EnableVideoClick();
}

void TItemEditForm::EnableVideoClick() {
    // Unticking video greys the reference box but keeps its check mark, which OKButtonClick still
    // stores.
    RefAVICheckBox->setEnabled(EnableVideo->isChecked());
    // A job needs at least one stream to write, so OK is off while both boxes are clear.
    OKButton->setEnabled(EnableVideo->isChecked() || EnableAudio->isChecked());
}

void TItemEditForm::EnableAudioClick() { OKButton->setEnabled(EnableVideo->isChecked() || EnableAudio->isChecked()); }

void TItemEditForm::OutputButtonClick() {
    TFileDialogOptions options;
    options.Filter = QString::fromUtf8(SaveFilter);
    // The output's name, in the folder last chosen here if there is one.
    const QString folder = RememberedFolder(SaveDialogName);
    // With "/a/clip.avi" in the field and "/b" remembered, the dialog starts at "/b/clip.avi";
    // without a remembered folder it starts at the field's own path.
    options.InitialName =
        folder.isEmpty() ? OutputEdit->text() : QDir(folder).filePath(QFileInfo(OutputEdit->text()).fileName());
    QString chosen = FDialogs.GetSaveFileName(this, options);
    // An empty name means no choice was made: the field and the remembered folder both stay.
    if (chosen.isEmpty()) return;
    OutputEdit->setText(chosen);
    RememberFolderOf(SaveDialogName, chosen);
}

void TItemEditForm::OKButtonClick() {
    FJob.InputFile = InputEdit->text().toStdString();
    FJob.OutputFile = OutputEdit->text().toStdString();
    FJob.VideoOutput = EnableVideo->isChecked();
    FJob.AudioOutput = EnableAudio->isChecked();
    FJob.ReferenceVideo = RefAVICheckBox->isChecked();
    // TMainForm::EditJob reads this mark, not the dialog's result code, to tell OK from the other
    // ways of closing.
    FTag = 1;
    accept();
}

void TItemEditForm::CancelButtonClick() { reject(); }
