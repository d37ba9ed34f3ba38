// The desktop program driven as a person would, with scripted dialogs and
// the test-pattern reader, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>
#include <chrono>
#include <deque>
#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/gui/ItemEditForm.h"
#include "app/gui/MainForm.h"
#include "app/gui/UserDialogs.h"
#include "app/NewJob.h"
#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"
#include "support/AVIFixtures.h"
#include "support/BadInputs.h"
#include "support/Processes.h"
#include "support/ReaderHosts.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

// Leaks inside the system's font library, which Qt's platform plugin loads; not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

// Answers that a test queues up; an unexpected question fails the test.
class TScriptedDialogs : public IUserDialogs {
public:
    std::deque<QString> OpenAnswers;
    std::deque<QString> SaveAnswers;
    std::deque<bool> YesNoAnswers;
    std::function<int(TItemEditForm&)> EditAnswer = [](TItemEditForm& f) {
        f.OKButton->click();
        return f.result();
    };
    std::vector<QString> Errors;
    std::vector<QString> Questions;
    QString LastOpenFilter;

    QString GetOpenFileName(QWidget*, const TFileDialogOptions& o) override {
        LastOpenFilter = o.Filter;
        if (OpenAnswers.empty()) return QString();
        QString a = OpenAnswers.front();
        OpenAnswers.pop_front();
        return a;
    }
    QString GetSaveFileName(QWidget*, const TFileDialogOptions&) override {
        if (SaveAnswers.empty()) return QString();
        QString a = SaveAnswers.front();
        SaveAnswers.pop_front();
        return a;
    }
    bool AskYesNo(QWidget*, const QString& caption, const QString& question) override {
        Questions.push_back(caption + "|" + question);
        EXPECT_FALSE(YesNoAnswers.empty()) << "unexpected question";
        if (YesNoAnswers.empty()) return false;
        bool a = YesNoAnswers.front();
        YesNoAnswers.pop_front();
        return a;
    }
    void ShowError(QWidget*, const QString& message) override { Errors.push_back(message); }
    int Exec(QDialog& dialog) override {
        auto* form = dynamic_cast<TItemEditForm*>(&dialog);
        return form ? EditAnswer(*form) : QDialog::Rejected;
    }
};

class GuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TTempDir registryDir;
        setenv("KOMRI_REGISTRY", registryDir.File("registry.ini").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char arg0[] = "tests_gui";
        static char* argv[] = {arg0, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
        PluginList().AddPluginFile(KOMRI_TESTPATTERN_KMP);
        InitializeBuiltinReaders();
    }

    // A test-pattern input; "" leaves a stream out.
    std::string Pattern(const std::string& name, const std::string& video, const std::string& audio) {
        std::string path = dir.File(name);
        WriteFileText(path, video + audio);
        return path;
    }
    std::string VideoAudio(const std::string& name, int frames = 3) {
        return Pattern(name, "width=16\nheight=8\nframes=" + std::to_string(frames) + "\nrate=25\nscale=1\n",
                       "audio_rate=8000\nchannels=1\nbits=16\nsamples=800\n");
    }

    TTempDir dir;
    TScriptedDialogs dialogs;
};

QTreeWidgetItem* Row(TMainForm& f, int i) { return f.ListView->topLevelItem(i); }

}  // namespace

TEST_F(GuiTest, WindowAsItOpens) {
    TMainForm form(dialogs);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("KOMRI Reader Codec v. 1.03b"));
    EXPECT_EQ(form.size(), QSize(528, 300));
    EXPECT_EQ(form.minimumSize(), QSize(526, 300));
    EXPECT_EQ(form.ListView->headerItem()->text(2), QStringLiteral("Options"));
    EXPECT_FALSE(form.RunButton->isEnabled());
    EXPECT_TRUE(form.AddJobButton->isEnabled());
    EXPECT_TRUE(form.AbortButton->isEnabled());
    // The open dialog's filter starts with the video files of every video reader.
    EXPECT_TRUE(form.OpenDialogFilter.startsWith(QStringLiteral("動画ファイル("))) << form.OpenDialogFilter.toStdString();
    EXPECT_TRUE(form.OpenDialogFilter.endsWith(QStringLiteral("All Files(*.*)|*.*")));

    // Resizing keeps the buttons at their distance from the bottom and side edges.
    const int bottomGap = form.height() - form.RunButton->geometry().bottom();
    const int rightGap = form.width() - form.AbortButton->geometry().right();
    const QPoint addAt = form.AddJobButton->pos();
    form.show();
    form.resize(800, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.height() - form.RunButton->geometry().bottom(), bottomGap);
    EXPECT_EQ(form.width() - form.AbortButton->geometry().right(), rightGap);
    EXPECT_EQ(form.AddJobButton->x(), addAt.x());
    EXPECT_EQ(form.ListView->height(), form.AddJobButton->y() - 8);
}

TEST_F(GuiTest, FilterTranslatesToNameFilters) {
    QStringList f = FilterToNameFilters(QStringLiteral("AVI File(*.avi)|*.avi|All files(*.*)|*.*"));
    ASSERT_EQ(f.size(), 2);
    EXPECT_EQ(f[0], QStringLiteral("AVI File(*.avi) (*.avi)"));
    EXPECT_EQ(f[1], QStringLiteral("All files(*.*) (*.*)"));
    EXPECT_EQ(FilterToNameFilters(QStringLiteral("動画ファイル(*.a;*.b)|*.a;*.b"))[0],
              QStringLiteral("動画ファイル(*.a;*.b) (*.a *.b)"));
}

TEST_F(GuiTest, DefaultOutputNames) {
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {"movie.mpg", "movie.avi"},
        {"movie.avi", "movie-komri.avi"},
        {"MOVIE.AVI", "MOVIE-komri.avi"},
    };
    for (const Case& c : cases) {
        // The test-pattern reader opens any file of its format whatever its name (second pass).
        std::string input = VideoAudio(c.input);
        TMainForm form(dialogs);
        dialogs.OpenAnswers.push_back(QString::fromStdString(input));
        form.AddJobButtonClick();
        ASSERT_EQ(form.ListView->topLevelItemCount(), 1) << c.input;
        EXPECT_EQ(form.JobOf(Row(form, 0))->OutputFile, dir.File(c.output));
        EXPECT_EQ(Row(form, 0)->text(0).toStdString(), dir.File(c.output));
        EXPECT_EQ(Row(form, 0)->text(1).toStdString(), input);
        EXPECT_TRUE(form.RunButton->isEnabled());
    }
    EXPECT_TRUE(PluginList().OpenFiles().empty()) << "the probing file stays open";
}

TEST_F(GuiTest, AudioOnlyFileInTheDialog) {
    std::string input = Pattern("tone.kmtest", "", "audio_rate=8000\nchannels=2\nbits=16\nsamples=100\n");
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(QString::fromStdString(input));
    bool seen = false;
    dialogs.EditAnswer = [&](TItemEditForm& f) {
        seen = true;
        EXPECT_FALSE(f.EnableVideo->isEnabled());
        EXPECT_FALSE(f.EnableVideo->isChecked());
        EXPECT_FALSE(f.RefAVICheckBox->isEnabled());
        EXPECT_FALSE(f.RefAVICheckBox->isChecked());
        EXPECT_TRUE(f.EnableAudio->isEnabled());
        EXPECT_TRUE(f.EnableAudio->isChecked());
        EXPECT_TRUE(f.OKButton->isEnabled());
        // Unchecking the last stream disables OK; checking it again enables it.
        f.EnableAudio->click();
        EXPECT_FALSE(f.OKButton->isEnabled());
        f.EnableAudio->click();
        EXPECT_TRUE(f.OKButton->isEnabled());
        f.OKButton->click();
        return f.result();
    };
    form.AddJobButtonClick();
    EXPECT_TRUE(seen);
    ASSERT_EQ(form.ListView->topLevelItemCount(), 1);
    EXPECT_FALSE(form.JobOf(Row(form, 0))->VideoOutput);
    EXPECT_TRUE(form.JobOf(Row(form, 0))->AudioOutput);
}

TEST_F(GuiTest, DialogRulesAndWriteBack) {
    TConvertJobItem job;
    job.InputFile = "/in.kmtest";
    job.OutputFile = "/out.avi";
    job.FileInfo = FileInfoRecord{sizeof(FileInfoRecord), KM_STREAM_VIDEO | KM_STREAM_AUDIO};
    job.VideoOutput = job.AudioOutput = job.ReferenceVideo = true;
    TItemEditForm f(job, dialogs);
    EXPECT_EQ(f.windowTitle(), QStringLiteral("Reference AVI settings"));
    EXPECT_EQ(f.size(), QSize(354, 191));
    EXPECT_TRUE(f.InputEdit->isReadOnly());
    EXPECT_TRUE(f.RefAVICheckBox->isEnabled());
    f.EnableVideo->click();  // off: the reference box follows, its check stays
    EXPECT_FALSE(f.RefAVICheckBox->isEnabled());
    f.EnableAudio->click();
    EXPECT_FALSE(f.OKButton->isEnabled());
    f.EnableVideo->click();
    EXPECT_TRUE(f.OKButton->isEnabled());

    dialogs.SaveAnswers.push_back(QStringLiteral("/chosen.avi"));
    f.OutputButton->click();
    EXPECT_EQ(f.OutputEdit->text(), QStringLiteral("/chosen.avi"));
    f.OutputButton->click();  // cancelled: unchanged
    EXPECT_EQ(f.OutputEdit->text(), QStringLiteral("/chosen.avi"));

    f.CancelButton->click();
    EXPECT_EQ(job.OutputFile, "/out.avi");
    EXPECT_EQ(f.Tag(), 0);
    f.OKButton->click();
    EXPECT_EQ(f.Tag(), 1);
    EXPECT_EQ(job.OutputFile, "/chosen.avi");
    EXPECT_FALSE(job.AudioOutput);
    EXPECT_TRUE(job.ReferenceVideo);
}

TEST_F(GuiTest, CancellingEitherDialogLeavesTheListUnchanged) {
    TMainForm form(dialogs);
    form.AddJobButtonClick();  // open dialog cancelled
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio("a.kmtest")));
    dialogs.EditAnswer = [](TItemEditForm& f) {
        f.CancelButton->click();
        return f.result();
    };
    form.AddJobButtonClick();
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    EXPECT_FALSE(form.RunButton->isEnabled());
    EXPECT_TRUE(dialogs.Errors.empty());
}

TEST_F(GuiTest, FileThatNoReaderOpensShowsTheError) {
    std::string junk = dir.File("junk.xyz");
    WriteFileText(junk, "not media");
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(QString::fromStdString(junk));
    form.AddJobButtonClick();
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    EXPECT_TRUE(dialogs.Errors[0].contains(QString::fromStdString(junk)));
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(GuiTest, KeysEditAndDeleteAndAreConsumed) {
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio("a.kmtest")));
    dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio("b.kmtest")));
    form.AddJobButtonClick();
    form.AddJobButtonClick();
    ASSERT_EQ(form.ListView->topLevelItemCount(), 2);

    // No selection: both keys do nothing, and are consumed.
    form.ListView->clearSelection();
    int edits = 0;
    dialogs.EditAnswer = [&](TItemEditForm& f) {
        ++edits;
        f.OutputEdit->setText(QStringLiteral("/edited.avi"));
        f.OKButton->click();
        return f.result();
    };
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_TRUE(form.ListViewKeyDown(&enter));
    EXPECT_TRUE(form.ListViewKeyDown(&del));
    EXPECT_FALSE(form.ListViewKeyDown(&other));
    EXPECT_EQ(edits, 0);
    EXPECT_EQ(form.ListView->topLevelItemCount(), 2);
    EXPECT_FALSE(form.DeleteButton->isEnabled());

    // Enter edits the selected row; Delete removes it.
    form.ListView->setCurrentItem(Row(form, 1));
    EXPECT_TRUE(form.DeleteButton->isEnabled());
    QTest::keyClick(form.ListView, Qt::Key_Return);
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(Row(form, 1)->text(0), QStringLiteral("/edited.avi"));
    QTest::keyClick(form.ListView, Qt::Key_Delete);
    EXPECT_EQ(form.ListView->topLevelItemCount(), 1);
    EXPECT_TRUE(form.RunButton->isEnabled());

    // Deleting the last row disables Convert.
    form.ListView->setCurrentItem(Row(form, 0));
    form.DeleteButton->click();
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    EXPECT_FALSE(form.RunButton->isEnabled());
}

TEST_F(GuiTest, BatchWhereTheSecondJobFails) {
    TMainForm form(dialogs);
    for (const char* name : {"one.kmtest", "two.kmtest", "three.kmtest"}) {
        dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio(name)));
        form.AddJobButtonClick();
    }
    ASSERT_EQ(form.ListView->topLevelItemCount(), 3);
    form.JobOf(Row(form, 1))->OutputFile = dir.File("missing-folder/two.avi");
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("正常に完了しました。"));
    EXPECT_EQ(Row(form, 1)->text(2), QStringLiteral("AVI ファイルを作成できませんでした"));
    EXPECT_EQ(Row(form, 2)->text(2), QStringLiteral("正常に完了しました。"));
    EXPECT_TRUE(FileExists(dir.File("one.avi")));
    EXPECT_TRUE(FileExists(dir.File("three.avi")));
    EXPECT_FALSE(form.Running);
    EXPECT_TRUE(form.RunButton->isEnabled());
    EXPECT_TRUE(form.AddJobButton->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(GuiTest, AbortDuringTheFirstJob) {
    TMainForm form(dialogs);
    for (const char* name : {"long.kmtest", "next.kmtest"}) {
        dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio(name, 400)));
        form.AddJobButtonClick();
    }
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    form.JobOf(Row(form, 1))->Status = "before";
    form.RefreshJobRow(Row(form, 1));
    dialogs.YesNoAnswers.push_back(true);
    // The question comes from inside the batch, as a click on Abort would.
    QTimer::singleShot(0, &form, [&] {
        EXPECT_TRUE(form.Running);
        EXPECT_EQ(form.AbortButton->text(), QStringLiteral("中断"));
        EXPECT_FALSE(form.RunButton->isEnabled());
        EXPECT_FALSE(form.AddJobButton->isEnabled());
        // Nothing may be deleted or edited while the batch runs.
        form.ListView->setCurrentItem(Row(form, 0));
        form.DeleteButtonClick();
        EXPECT_EQ(form.ListView->topLevelItemCount(), 2);
        form.AbortButton->click();
    });
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("中断しました。"));
    EXPECT_EQ(Row(form, 1)->text(2), QStringLiteral("before"));
    EXPECT_EQ(form.AbortButton->text(), QStringLiteral("Abort"));
    EXPECT_TRUE(form.AbortButton->isEnabled());
    EXPECT_EQ(dialogs.Questions.size(), 1u);
    EXPECT_TRUE(FileExists(dir.File("long.avi")));
}

// A reader library that never answers: Abort still ends the job at once.
TEST_F(GuiTest, AbortInterruptsAReaderThatHangs) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    if (PluginList().ReadersInProcess()) GTEST_SKIP() << "the reader would hang the test program itself";
    // Far beyond the watchdog: only the abort can end the read in time.
    TScopedEnvironment timeout(ReaderTimeoutVariable, "600");
    TWatchdog watchdog(std::chrono::seconds(60));
    // Its 6th frame never comes.
    PluginList().AddPluginFile(std::string(KOMRI_TEST_PLUGIN_DIR) + "/hang_read.kmp");
    const std::string hung = dir.File("hung.bad");
    WriteFileText(hung, "hang_read");
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(QString::fromStdString(hung));
    form.AddJobButtonClick();
    dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio("next.kmtest")));
    form.AddJobButtonClick();
    ASSERT_EQ(form.ListView->topLevelItemCount(), 2);
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    dialogs.YesNoAnswers.push_back(true);
    QTimer::singleShot(500, &form, [&] { form.AbortButton->click(); });
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("中断しました。"));
    EXPECT_EQ(Row(form, 1)->text(2), QString());
    EXPECT_EQ(FFprobeFrameCount(dir.File("hung.avi")), 5);
    EXPECT_TRUE(ChildReaderHosts().empty());
    EXPECT_FALSE(form.Running);
}

TEST_F(GuiTest, ClosingDuringABatchAsksAndClosesOnlyAfterYes) {
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(QString::fromStdString(VideoAudio("long.kmtest", 400)));
    form.AddJobButtonClick();
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    form.show();
    dialogs.YesNoAnswers = {false, true};
    bool firstClose = true, secondClose = true;
    QTimer::singleShot(0, &form, [&] {
        firstClose = form.close();  // No: stays open
        QTimer::singleShot(0, &form, [&] { secondClose = form.close(); });
    });
    form.RunButton->click();
    EXPECT_FALSE(firstClose);
    EXPECT_TRUE(secondClose);
    EXPECT_EQ(dialogs.Questions.size(), 2u);
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("中断しました。"));
    // Without a batch the window closes without a question.
    form.show();
    EXPECT_TRUE(form.close());
    EXPECT_EQ(dialogs.Questions.size(), 2u);
}

// Rows whose inputs went bad after they were added, with the streams and the
// reference video their intact files gave them: every job ends with a clear
// message or completes, the intact ones among them completely, and every AVI
// file left behind reads back.
TEST_F(GuiTest, BatchOfBadInputs) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const std::string in = dir.File("in"), out = dir.File("out");
    mkdir(in.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    std::vector<TBadInput> rows = MakeBadInputs(in);
    ASSERT_FALSE(rows.empty()) << "ffmpeg could not make the sources";
    bool generalReader = false;
    for (int i = 0; i < PluginList().Count(); ++i) generalReader = generalReader || PluginList().Items(i).Name == "DSHOW";

    TMainForm form(dialogs);
    {
        // Root reads anything: the batch runs without that power, as a user's would.
        TWithoutFileCapabilities withoutRootsPower;
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (!it->Unreadable) continue;
            const int handle = open(it->Path.c_str(), O_RDONLY);
            if (handle >= 0) {
                close(handle);
                std::cout << "[  SKIPPED ROW ] " << it->Name << ": this system cannot make a file unreadable for us\n";
                rows.erase(it);
                break;
            }
        }
        for (const TBadInput& row : rows) {
            auto job = std::make_unique<TConvertJobItem>();
            job->InputFile = row.Path;
            job->OutputFile = out + "/" + ExtractFileName(DefaultOutputFile(row.Path));
            job->VideoOutput = row.Video;
            job->AudioOutput = row.Audio;
            job->ReferenceVideo = row.Video;
            form.AddRow(std::move(job));
        }
        // A runaway job (one believing a claimed size) meets this instead of the disk's end.
        rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        limited.rlim_cur = 64u << 20;
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limited);
        form.RunButton->click();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    EXPECT_FALSE(form.Running);
    EXPECT_TRUE(dialogs.Errors.empty());
    EXPECT_TRUE(PluginList().OpenFiles().empty());

    const std::map<std::string, TLeftAVI> read = CheckLeftAVIs(AVIFilesIn(out));
    ASSERT_EQ(form.ListView->topLevelItemCount(), int(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const TBadInput& row = rows[i];
        SCOPED_TRACE(row.Name + " (" + row.Path + ")");
        const TConvertJobItem& job = *form.JobOf(Row(form, int(i)));
        EXPECT_EQ(Row(form, int(i))->text(2).toStdString(), job.Status);
        EXPECT_TRUE(IsClearJobStatus(job.Status)) << job.Status;
        EXPECT_NE(job.Status, SJobCannotWrite);
        if (row.Unreadable || row.Name == "folder" || row.Name == "empty file") {
            EXPECT_EQ(job.Status, "ファイル " + row.Path + " を開けません");
        }
        auto avi = read.find(job.OutputFile);
        if (row.Intact && (!row.NeedsGeneralReader || generalReader)) {
            EXPECT_EQ(job.Status, SJobCompleted);
            ASSERT_NE(avi, read.end()) << "no output";
            EXPECT_EQ(avi->second.HasVideo, row.Video);
            EXPECT_EQ(avi->second.HasAudio, row.Audio);
            if (!row.NeedsGeneralReader) {
                EXPECT_EQ(avi->second.Frames, row.MaxFrames);
                EXPECT_EQ(avi->second.Samples, row.MaxSamples);
            }
        }
        if (avi != read.end()) {
            EXPECT_EQ(avi->second.Problem, "");
            EXPECT_LE(avi->second.Frames, row.MaxFrames);
            EXPECT_LE(avi->second.Samples, row.MaxSamples);
        }
    }
    EXPECT_EQ(read.size(), size_t(std::count_if(read.begin(), read.end(), [&](const auto& file) {
                  for (int i = 0; i < form.ListView->topLevelItemCount(); ++i)
                      if (form.JobOf(Row(form, i))->OutputFile == file.first) return true;
                  return false;
              }))) << "a file no job names";
}
