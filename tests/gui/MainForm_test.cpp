// The desktop program driven as a person would, with scripted dialogs and
// the test-pattern reader, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionProgressBar>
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

#include "app/NewJob.h"
#include "app/gui/FormStyle.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "base/System.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"
#include "support/AVIFixtures.h"
#include "support/BadInputs.h"
#include "support/FFmpegOracle.h"
#include "support/Processes.h"
#include "support/ReaderHosts.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "GuiFixture.h"

// Leaks inside the system's font library, which Qt's platform plugin loads; not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }


// Checks the form before any job exists, then resizes it twice. Sizes are exact pixels, so a
// change to the form's layout constants shows up here.
TEST_F(GuiTest, WindowAsItOpens) {
    TMainForm form(dialogs);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("KOMRI Reader Codec v. 1.03b"));
    EXPECT_EQ(form.size(), QSize(528, 300));
    EXPECT_EQ(form.minimumSize(), QSize(526, 300));
    EXPECT_EQ(form.ListView->headerItem()->text(2), QStringLiteral("Options"));
    EXPECT_FALSE(form.RunButton->isEnabled());
    EXPECT_TRUE(form.AddJobButton->isEnabled());
    EXPECT_TRUE(form.AbortButton->isEnabled());
    // Delete Job starts enabled; with nothing selected it does nothing.
    EXPECT_TRUE(form.DeleteButton->isEnabled());
    form.DeleteButton->click();
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);

    auto widths = [&] {
        return std::vector<int>{form.ListView->columnWidth(0), form.ListView->columnWidth(1), form.ListView->columnWidth(2)};
    };
    EXPECT_EQ(widths(), (std::vector<int>{200, 150, 149}));

    // Resizing keeps the buttons at their distance from the bottom and side
    // edges; the columns share the new width in their proportions.
    const int bottomGap = form.height() - form.RunButton->geometry().bottom();
    const int rightGap = form.width() - form.AbortButton->geometry().right();
    const QPoint addAt = form.AddJobButton->pos();
    form.show();
    form.resize(1056, 500);
    // The resize takes effect through events, so they are handled before any position or width is
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(form.height() - form.RunButton->geometry().bottom(), bottomGap);
    EXPECT_EQ(form.width() - form.AbortButton->geometry().right(), rightGap);
    EXPECT_EQ(form.AddJobButton->x(), addAt.x());
    EXPECT_EQ(form.ListView->height(), form.AddJobButton->y() - 8);
    // The form went from 528 to 1056 wide, a factor of 2, and so did each column: 200 to 400, 150
    // to 300 and 149 to 298.
    EXPECT_EQ(widths(), (std::vector<int>{400, 300, 298}));
    // A column the user widens keeps its new share.
    form.ListView->header()->resizeSection(0, 500);
    form.resize(528, 300);
    QCoreApplication::processEvents();
    // Halving the form halves what the columns had at that moment: 500 gives 250, while 300 and
    // 298 return to 150 and 149. The widened column takes nothing from the other two.
    EXPECT_EQ(widths(), (std::vector<int>{250, 150, 149}));
}

// The input alternates descriptions and patterns between bars, so four parts make two filters.
// Each result is the description followed by its patterns in brackets, the form Qt's file dialog
// reads.
TEST_F(GuiTest, FilterTranslatesToNameFilters) {
    QStringList f = FilterToNameFilters(QStringLiteral("AVI File(*.avi)|*.avi|All files(*.*)|*.*"));
    ASSERT_EQ(f.size(), 2);
    EXPECT_EQ(f[0], QStringLiteral("AVI File(*.avi) (*.avi)"));
    EXPECT_EQ(f[1], QStringLiteral("All files(*.*) (*.*)"));
    // Semicolons become spaces in the pattern part only; the description keeps its own, since it
    // is text for the user.
    EXPECT_EQ(FilterToNameFilters(QStringLiteral("動画ファイル(*.a;*.b)|*.a;*.b"))[0],
              QStringLiteral("動画ファイル(*.a;*.b) (*.a *.b)"));
}

// The output takes the input's name with the extension .avi. An input that already is an AVI would
// then name itself, so -komri is put before the extension. The third case shows that the extension
// is compared without regard to case and written in lower case.
TEST_F(GuiTest, DefaultOutputNames) {
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {"movie.mpg", "movie.avi"},
        {"movie.avi", "movie-komri.avi"},
        {"MOVIE.AVI", "MOVIE-komri.avi"},
    };
    // The probing file stays open while the settings dialog shows, and is closed after it.
    int dialogsShown = 0;
    // The handler stands in for the user at the settings dialog: it looks at the dialog, clicks a
    // button and returns the result the form acts on.
    dialogs.EditAnswer = [&](TItemEditForm& f) {
        ++dialogsShown;
        const std::vector<TKMFile*>& open = PluginList().OpenFiles();
        // A failed EXPECT does not stop the handler, so the size is tested again before the first
        // element is read.
        EXPECT_EQ(open.size(), 1u);
        if (open.size() == 1) {
            EXPECT_EQ(open[0]->FileName(), f.Job().InputFile);
        }
        f.OKButton->click();
        return f.result();
    };
    for (const Case& c : cases) {
        // The test-pattern reader opens any file of its format whatever its name (second pass).
        std::string input = VideoAudio(c.input);
        // A new form for each case means that the row looked at is always row 0.
        TMainForm form(dialogs);
        dialogs.OpenAnswers.push_back(Paths({input}));
        form.AddJobButtonClick();
        EXPECT_TRUE(PluginList().OpenFiles().empty()) << "the probing file stays open";
        ASSERT_EQ(form.ListView->topLevelItemCount(), 1) << c.input;
        EXPECT_EQ(form.JobOf(Row(form, 0))->OutputFile, dir.File(c.output));
        EXPECT_EQ(Row(form, 0)->text(0).toStdString(), dir.File(c.output));
        EXPECT_EQ(Row(form, 0)->text(1).toStdString(), input);
        EXPECT_TRUE(form.RunButton->isEnabled());
    }
    // The checks inside the handler would pass unnoticed if it were never called; one dialog for
    // each of the three cases rules that out.
    EXPECT_EQ(dialogsShown, 3);
}

TEST_F(GuiTest, AudioOnlyFileInTheDialog) {
    // The video part is left empty, so the pattern describes only sound and the dialog has no
    // picture to offer.
    std::string input = Pattern("tone.kmtest", "", "audio_rate=8000\nchannels=2\nbits=16\nsamples=100\n");
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(Paths({input}));
    // Set by the handler, so that the test fails if the dialog is never shown and its checks never
    // run.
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
    // The job's flags follow the boxes as they stood when OK was clicked: video off, audio on
    // again after the two clicks.
    EXPECT_FALSE(form.JobOf(Row(form, 0))->VideoOutput);
    EXPECT_TRUE(form.JobOf(Row(form, 0))->AudioOutput);
}

// Works on a job built by hand, with no form and no real files. The clicks before OK change only
// the dialog's widgets; the job is written on OK.
TEST_F(GuiTest, DialogRulesAndWriteBack) {
    TConvertJobItem job;
    job.InputFile = "/in.kmtest";
    job.OutputFile = "/out.avi";
    // Both stream flags are set, so that both boxes are offered and the rules between them can be
    // tried.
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
    // Only video comes back on. Audio stays unchecked until OK, which is what the AudioOutput
    // check at the end relies on.
    f.EnableVideo->click();
    EXPECT_TRUE(f.OKButton->isEnabled());

    // One answer is queued for two clicks: the first takes it, and the second finds the queue
    // empty, which counts as a cancelled dialog.
    dialogs.SaveAnswers.push_back(QStringLiteral("/chosen.avi"));
    f.OutputButton->click();
    EXPECT_EQ(f.OutputEdit->text(), QStringLiteral("/chosen.avi"));
    f.OutputButton->click();  // cancelled: unchanged
    EXPECT_EQ(f.OutputEdit->text(), QStringLiteral("/chosen.avi"));

    // Cancel comes first, with the new path already in the edit field, to show that nothing leaks
    // into the job. The same dialog object is then accepted, and the tag turns from 0 to 1.
    f.CancelButton->click();
    EXPECT_EQ(job.OutputFile, "/out.avi");
    EXPECT_EQ(f.Tag(), 0);
    f.OKButton->click();
    EXPECT_EQ(f.Tag(), 1);
    EXPECT_EQ(job.OutputFile, "/chosen.avi");
    EXPECT_FALSE(job.AudioOutput);
    // The reference box was disabled for a while but never unchecked, so its value survives.
    EXPECT_TRUE(job.ReferenceVideo);
}

// Cancels at each of the two steps of adding a job: first the file choice, then the settings.
// Neither may leave a row, enable Convert or report an error.
TEST_F(GuiTest, CancellingEitherDialogLeavesTheListUnchanged) {
    TMainForm form(dialogs);
    form.AddJobButtonClick();  // open dialog cancelled
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    dialogs.OpenAnswers.push_back(Paths({VideoAudio("a.kmtest")}));
    dialogs.EditAnswer = [](TItemEditForm& f) {
        f.CancelButton->click();
        return f.result();
    };
    form.AddJobButtonClick();
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    EXPECT_FALSE(form.RunButton->isEnabled());
    EXPECT_TRUE(dialogs.Errors.empty());
}

// The failure must reach the user as one message that names the file, and must leave no row
// behind.
TEST_F(GuiTest, FileThatNoReaderOpensShowsTheError) {
    std::string junk = dir.File("junk.xyz");
    WriteFileText(junk, "not media");
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(Paths({junk}));
    form.AddJobButtonClick();
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    EXPECT_TRUE(dialogs.Errors[0].contains(QString::fromStdString(junk)));
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    // A null override cursor means that any busy cursor set while the file was tried has been
    // taken back on the failure path too.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// ListViewKeyDown returns true when it consumes a key. The first half calls it directly to read
// that result; the second sends keys to the list widget, which also proves that the handler is
// connected.
TEST_F(GuiTest, KeysEditAndDeleteAndAreConsumed) {
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(Paths({VideoAudio("a.kmtest")}));
    dialogs.OpenAnswers.push_back(Paths({VideoAudio("b.kmtest")}));
    form.AddJobButtonClick();
    form.AddJobButtonClick();
    ASSERT_EQ(form.ListView->topLevelItemCount(), 2);

    // No selection: both keys do nothing, and are consumed.
    form.ListView->clearSelection();
    int edits = 0;
    // Set only after both files were added, so that edits counts the dialogs opened by keys and
    // not those of adding.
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
    // A key the form has no use for must be passed on, so the handler returns false.
    EXPECT_FALSE(form.ListViewKeyDown(&other));
    EXPECT_EQ(edits, 0);
    EXPECT_EQ(form.ListView->topLevelItemCount(), 2);
    // The button follows the selection. It was enabled when the window opened, but clearing the
    // selection disables it until a row is current again.
    EXPECT_FALSE(form.DeleteButton->isEnabled());

    // Enter edits the selected row; Delete removes it.
    form.ListView->setCurrentItem(Row(form, 1));
    EXPECT_TRUE(form.DeleteButton->isEnabled());
    QTest::keyClick(form.ListView, Qt::Key_Return);
    EXPECT_EQ(edits, 1);
    // The edited path appears in the row itself, so accepting the dialog refreshes the text as
    // well as the job.
    EXPECT_EQ(Row(form, 1)->text(0), QStringLiteral("/edited.avi"));
    QTest::keyClick(form.ListView, Qt::Key_Delete);
    EXPECT_EQ(form.ListView->topLevelItemCount(), 1);
    // Convert depends on the number of rows, not on the selection: one job left keeps it enabled.
    EXPECT_TRUE(form.RunButton->isEnabled());

    // Deleting the last row disables Convert.
    form.ListView->setCurrentItem(Row(form, 0));
    form.DeleteButton->click();
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
    EXPECT_FALSE(form.RunButton->isEnabled());
}

// A failed job must not stop the batch. The failing one sits in the middle, so that a job after it
// shows that the run went on.
TEST_F(GuiTest, BatchWhereTheSecondJobFails) {
    TMainForm form(dialogs);
    for (const char* name : {"one.kmtest", "two.kmtest", "three.kmtest"}) {
        dialogs.OpenAnswers.push_back(Paths({VideoAudio(name)}));
        form.AddJobButtonClick();
    }
    ASSERT_EQ(form.ListView->topLevelItemCount(), 3);
    // Set on the job itself, after its row was made: the batch reads the output path from the job
    // and not from the row's text.
    form.JobOf(Row(form, 1))->OutputFile = dir.File("missing-folder/two.avi");
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("正常に完了しました。"));
    EXPECT_EQ(Row(form, 1)->text(2), QString::fromStdString("AVI ファイルを作成できませんでした (" + SystemErrorText(ENOENT) + ")"));
    EXPECT_EQ(Row(form, 2)->text(2), QStringLiteral("正常に完了しました。"));
    EXPECT_TRUE(FileExists(dir.File("one.avi")));
    EXPECT_TRUE(FileExists(dir.File("three.avi")));
    // The click returns only when the batch is over, so the idle state of the form can be checked
    // right away.
    EXPECT_FALSE(form.Running);
    EXPECT_TRUE(form.RunButton->isEnabled());
    EXPECT_TRUE(form.AddJobButton->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Outputs typed in the settings dialog that name an input of the list: the
// job is refused and the input stays as it is; the other jobs run.
TEST_F(GuiTest, AnOutputTypedAsAnInputIsRefused) {
    TMainForm form(dialogs);
    const std::string first = VideoAudio("first.kmtest"), second = VideoAudio("second.kmtest");
    // Contents are taken before the batch, because comparing names or sizes afterwards would not
    // reveal an input that was overwritten.
    const std::vector<uint8_t> firstBytes = ReadFileBytes(first), secondBytes = ReadFileBytes(second);
    // Pairs of input and output. The first names its own input, the second the input of another
    // row, and the third is sound. The input second.kmtest appears twice, which is allowed: only
    // outputs are compared with inputs.
    const std::pair<std::string, std::string> rows[] = {{first, first}, {second, first}, {second, dir.File("third.avi")}};
    for (const auto& [input, output] : rows) {
        dialogs.OpenAnswers.push_back(Paths({input}));
        // The handler is replaced on each pass, because each dialog must type that pass's output.
        dialogs.EditAnswer = [&](TItemEditForm& f) {
            f.OutputEdit->setText(QString::fromStdString(output));
            f.OKButton->click();
            return f.result();
        };
        form.AddJobButtonClick();
    }
    ASSERT_EQ(form.ListView->topLevelItemCount(), 3);
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2).toStdString(), SJobOutputIsInput);     // first -> first
    EXPECT_EQ(Row(form, 1)->text(2).toStdString(), SJobOutputIsOtherInput);  // second -> first
    EXPECT_EQ(Row(form, 2)->text(2).toStdString(), SJobCompleted);         // second -> third.avi
    EXPECT_EQ(ReadFileBytes(first), firstBytes);
    EXPECT_EQ(ReadFileBytes(second), secondBytes);
}

// After Yes the running job ends as aborted and the job after it is not started. The form must
// then return to its idle state.
TEST_F(GuiTest, AbortDuringTheFirstJob) {
    TMainForm form(dialogs);
    for (const char* name : {"long.kmtest", "next.kmtest"}) {
        dialogs.OpenAnswers.push_back(Paths({VideoAudio(name, 400)}));
        form.AddJobButtonClick();
    }
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    // A marker no job would set itself: if it is still there after the batch, the second job was
    // not touched.
    form.JobOf(Row(form, 1))->Status = "before";
    // Changing the job does not change what the list shows; the row has to be refreshed from it.
    form.RefreshJobRow(Row(form, 1));
    dialogs.YesNoAnswers.push_back(true);
    // The question comes from inside the batch, as a click on Abort would.
    QTimer::singleShot(0, &form, [&] {
        // The zero timer can fire only when the batch handles events, so this runs in the middle
        // of the click on Convert below.
        EXPECT_TRUE(form.Running);
        EXPECT_EQ(form.AbortButton->text(), QStringLiteral("中断"));
        EXPECT_FALSE(form.RunButton->isEnabled());
        EXPECT_FALSE(form.AddJobButton->isEnabled());
        // Nothing may be deleted or edited while the batch runs.
        form.ListView->setCurrentItem(Row(form, 0));
        // The handler is called directly, since click() on a disabled button does nothing and
        // would hide a missing check in the handler.
        form.DeleteButtonClick();
        EXPECT_EQ(form.ListView->topLevelItemCount(), 2);
        form.AbortButton->click();
    });
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("中断しました。"));
    // Neither an opening message nor an abort message replaced the marker.
    EXPECT_EQ(Row(form, 1)->text(2), QStringLiteral("before"));
    EXPECT_EQ(form.AbortButton->text(), QStringLiteral("Abort"));
    EXPECT_TRUE(form.AbortButton->isEnabled());
    EXPECT_EQ(dialogs.Questions.size(), 1u);
    // Aborting keeps the file with what was written so far.
    EXPECT_TRUE(FileExists(dir.File("long.avi")));
}

// A reader library that never answers: Abort still ends the job at once.
TEST_F(GuiTest, AbortInterruptsAReaderThatHangs) {
    REQUIRE_FFMPEG();
    // With readers in this process there is no separate host to end, so the hang could not be
    // interrupted.
    if (PluginList().ReadersInProcess()) GTEST_SKIP() << "the reader would hang the test program itself";
    // Far beyond the watchdog: only the abort can end the read in time.
    TScopedEnvironment timeout(ReaderTimeoutVariable, "600");
    // The limits are ordered on purpose: the reader would be given up after 600 seconds, the
    // watchdog acts after 60, and the abort is expected after half a second. Were the abort
    // ignored, the watchdog would act first.
    TWatchdog watchdog(std::chrono::seconds(60));
    // Its 6th frame never comes.
    PluginList().AddPluginFile(std::string(KOMRI_TEST_PLUGIN_DIR) + "/hang_read.kmp");
    const std::string hung = dir.File("hung.bad");
    WriteFileText(hung, "hang_read");
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(Paths({hung}));
    form.AddJobButtonClick();
    dialogs.OpenAnswers.push_back(Paths({VideoAudio("next.kmtest")}));
    form.AddJobButtonClick();
    ASSERT_EQ(form.ListView->topLevelItemCount(), 2);
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    dialogs.YesNoAnswers.push_back(true);
    // The delay leaves time for the frames that do arrive, so that the click meets a read that is
    // already waiting.
    QTimer::singleShot(500, &form, [&] { form.AbortButton->click(); });
    form.RunButton->click();
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("中断しました。"));
    // The second job was never started, so its status is still empty.
    EXPECT_EQ(Row(form, 1)->text(2), QString());
    // Five frames came before the sixth hung, and the aborted file must still be finished well
    // enough for ffprobe to count them.
    EXPECT_EQ(FFprobeFrameCount(dir.File("hung.avi")), 5);
    // The hung reader host must be gone as well, or each abort would leave a process behind.
    EXPECT_TRUE(ChildReaderHosts().empty());
    EXPECT_FALSE(form.Running);
}

// close() returns whether the window accepted it, so the two results tell the answers No and Yes
// apart.
TEST_F(GuiTest, ClosingDuringABatchAsksAndClosesOnlyAfterYes) {
    TMainForm form(dialogs);
    dialogs.OpenAnswers.push_back(Paths({VideoAudio("long.kmtest", 400)}));
    form.AddJobButtonClick();
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    form.show();
    // Taken in order: No for the first close, Yes for the second.
    dialogs.YesNoAnswers = {false, true};
    bool firstClose = true, secondClose = true;
    QTimer::singleShot(0, &form, [&] {
        firstClose = form.close();  // No: stays open
        // The second close gets its own timer, so that it comes after the first has returned and
        // the batch has gone on.
        QTimer::singleShot(0, &form, [&] { secondClose = form.close(); });
    });
    form.RunButton->click();
    EXPECT_FALSE(firstClose);
    EXPECT_TRUE(secondClose);
    EXPECT_EQ(dialogs.Questions.size(), 2u);
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("中断しました。"));
    // Without a batch the window closes without a question.
    form.show();
    // The count of questions stays at two, which shows that an idle window does not ask.
    EXPECT_TRUE(form.close());
    EXPECT_EQ(dialogs.Questions.size(), 2u);
}

// Rows whose inputs went bad after they were added, with the streams and the
// reference video their intact files gave them: every job ends with a clear
// message or completes, the intact ones among them completely, and every AVI
// file left behind reads back.
TEST_F(GuiTest, BatchOfBadInputs) {
    REQUIRE_FFMPEG();
    const std::string in = dir.File("in"), out = dir.File("out");
    mkdir(in.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    std::vector<TBadInput> rows = MakeBadInputs(in);
    // An empty list would let the whole test pass without trying a single input.
    ASSERT_FALSE(rows.empty()) << "ffmpeg could not make the sources";
    bool generalReader = false;
    // Some rows can be read only by the reader named DSHOW. Whether it is present decides below if
    // those rows must complete.
    for (int i = 0; i < PluginList().Count(); ++i) generalReader = generalReader || PluginList().Items(i).Name == "DSHOW";

    TMainForm form(dialogs);
    {
        // Root reads anything: the batch runs without that power, as a user's would.
        TWithoutFileCapabilities withoutRootsPower;
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (!it->Unreadable) continue;
            // Tries the file the way a job would. If it opens even now, the expected refusal
            // cannot occur on this system and the row is dropped.
            const int handle = open(it->Path.c_str(), O_RDONLY);
            if (handle >= 0) {
                close(handle);
                std::cout << "[  SKIPPED ROW ] " << it->Name << ": this system cannot make a file unreadable for us\n";
                // erase invalidates the iterator, so the loop has to end here.
                rows.erase(it);
                break;
            }
        }
        // Rows are added without the open dialog, which probes each file and would refuse those
        // that have gone bad. The stream flags come from the row instead, as if they had been
        // found earlier.
        for (const TBadInput& row : rows) {
            auto job = std::make_unique<TConvertJobItem>();
            job->InputFile = row.Path;
            // The default name is made beside the input, so only its last part is kept and moved
            // to the output folder. That way the folder holds nothing but results.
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
        // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. Only the soft limit is lowered,
        // since a process without privileges can raise it again up to the hard one.
        limited.rlim_cur = 64u << 20;
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error that the job can report.
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limited);
        form.RunButton->click();
        // The limit is lifted before the handler is put back; in the other order a late write
        // could still end the test program.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    EXPECT_FALSE(form.Running);
    EXPECT_TRUE(dialogs.Errors.empty());
    EXPECT_TRUE(PluginList().OpenFiles().empty());

    // Maps each output path to what reading that file back gave, so each job can look up its own
    // file.
    const std::map<std::string, TLeftAVI> read = CheckLeftAVIs(AVIFilesIn(out));
    ASSERT_EQ(form.ListView->topLevelItemCount(), int(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const TBadInput& row = rows[i];
        SCOPED_TRACE(row.Name + " (" + row.Path + ")");
        const TConvertJobItem& job = *form.JobOf(Row(form, int(i)));
        EXPECT_EQ(Row(form, int(i))->text(2).toStdString(), job.Status);
        EXPECT_TRUE(IsClearJobStatus(job.Status)) << job.Status;
        // A job that ran into the size limit would fail in writing, so this status must not
        // appear.
        EXPECT_NE(job.Status, SJobCannotWrite);
        // Opening an empty file succeeds for the system, so its message has no system text. A
        // folder and an unreadable file do fail there, and their messages add the text for EISDIR
        // or EACCES.
        if (row.Name == "empty file") {
            EXPECT_EQ(job.Status, "ファイル " + row.Path + " を開けません");
        } else if (row.Name == "folder") {
            EXPECT_EQ(job.Status, "ファイル " + row.Path + " を開けません (" + SystemErrorText(EISDIR) + ")");
        } else if (row.Unreadable) {
            EXPECT_EQ(job.Status, "ファイル " + row.Path + " を開けません (" + SystemErrorText(EACCES) + ")");
        }
        auto avi = read.find(job.OutputFile);
        if (row.Intact && (!row.NeedsGeneralReader || generalReader)) {
            EXPECT_EQ(job.Status, SJobCompleted);
            ASSERT_NE(avi, read.end()) << "no output";
            EXPECT_EQ(avi->second.HasVideo, row.Video);
            EXPECT_EQ(avi->second.HasAudio, row.Audio);
            // Exact counts are asked only of rows that do not need the general reader; for the
            // others the upper bounds below have to do.
            if (!row.NeedsGeneralReader) {
                EXPECT_EQ(avi->second.Frames, row.MaxFrames);
                EXPECT_EQ(avi->second.Samples, row.MaxSamples);
            }
        }
        // A damaged input may end with no file at all. One that is left must read back without a
        // problem and hold no more than its source could give.
        if (avi != read.end()) {
            EXPECT_EQ(avi->second.Problem, "");
            EXPECT_LE(avi->second.Frames, row.MaxFrames);
            EXPECT_LE(avi->second.Samples, row.MaxSamples);
        }
    }
    // Counts the files that some job names as its output. If that equals the number of files
    // found, the batch left nothing stray in the folder.
    EXPECT_EQ(read.size(), size_t(std::count_if(read.begin(), read.end(), [&](const auto& file) {
                  for (int i = 0; i < form.ListView->topLevelItemCount(); ++i)
                      if (form.JobOf(Row(form, i))->OutputFile == file.first) return true;
                  return false;
              }))) << "a file no job names";
}

// "ファイルを開いています..." is on the screen before the input is opened:
// here the open fails at once, with no pass of the event loop in between.
TEST_F(GuiTest, RowIsPaintedAtOnce) {
    TMainForm form(dialogs);
    // The row is added directly, because the open dialog's probing would already have refused a
    // missing file.
    auto job = std::make_unique<TConvertJobItem>();
    job->InputFile = dir.File("missing.kmtest");
    job->OutputFile = dir.File("missing.avi");
    job->VideoOutput = true;
    form.AddRow(std::move(job));
    form.show();
    // The paints caused by showing the window are handled first, so that the recorder sees only
    // those of the batch.
    QCoreApplication::processEvents();

    std::vector<QString> painted;
    // An event filter runs before the widget gets the event, so this notes the status that is
    // about to be drawn.
    TEventRecorder recorder(QEvent::Paint, [&] { painted.push_back(Row(form, 0)->text(StatusColumn)); });
    form.ListView->viewport()->installEventFilter(&recorder);
    form.RunButton->click();
    // Removed before the results are read, so that later paints cannot add to them.
    form.ListView->viewport()->removeEventFilter(&recorder);
    EXPECT_NE(std::find(painted.begin(), painted.end(), QString::fromUtf8(SJobOpening)), painted.end());
    ASSERT_FALSE(painted.empty());
    // The last paint must show the final error; an opening message left on the screen would be
    // caught here.
    EXPECT_EQ(painted.back().toStdString(),
              Format(SKMCannotOpen, dir.File("missing.kmtest").c_str()) + " (" + SystemErrorText(ENOENT) + ")");
}

// While a job runs its status cell is a progress bar at the percentage of its
// text, with the text inside; the other rows, and every row after the batch,
// show plain text.
TEST_F(GuiTest, ProgressBarWhileAJobRuns) {
    TMainForm form(dialogs);
    // 200 frames and 3 blocks of audio at 2 ms each: several updates 200 ms apart.
    form.AddFiles(Paths({Slow("first", 200, 80000), Slow("second", 1)}));
    ASSERT_EQ(form.ListView->topLevelItemCount(), 2);
    form.JobOf(Row(form, 0))->ReferenceVideo = false;
    form.show();

    struct Seen {
        QString text;
        int progress;  // of 10000
        bool otherRowHasBar;
        std::string status;  // the job's at that moment
    };
    std::vector<Seen> seen;
    // Asks the list's delegate whether it would draw a bar in the status cell of that row, and
    // fills in the option it would draw with. This avoids reading pixels.
    auto bar = [&](int row, QStyleOptionProgressBar& option) {
        return form.ListView->Delegate()->ProgressBarOption(form.ListView->CellOption(Row(form, row), StatusColumn),
                                                            form.ListView->CellIndex(Row(form, row), StatusColumn), option);
    };
    // A std::function can name itself, which lets it set the next timer. It looks once for each
    // pass of the event loop and stops when Running turns false.
    std::function<void()> look = [&] {
        QStyleOptionProgressBar option, other;
        // Readings without a bar in the first row are left out, so those taken while the second
        // job runs are not recorded.
        if (bar(0, option)) seen.push_back({option.text, option.progress, bar(1, other), form.JobOf(Row(form, 0))->Status});
        if (form.Running) QTimer::singleShot(0, &form, look);
    };
    QTimer::singleShot(0, &form, look);
    form.RunButton->click();

    ASSERT_GE(seen.size(), 3u);
    int between = 0;
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.text.toStdString());
        EXPECT_EQ(s.text.toStdString(), s.status);
        if (s.status == SJobOpening) {
            EXPECT_EQ(s.progress, 0);
        } else {
            // Progress counts in hundredths of a percent, so 1234 must come with a text ending in
            // 12.34%. Bar and text then cannot drift apart.
            EXPECT_TRUE(s.text.endsWith(QString::asprintf(" %.2f%%", s.progress / 100.0)));
        }
        EXPECT_FALSE(s.otherRowHasBar);
        // Adds 1 for each reading with the bar partly filled; 0 and 10000 do not count.
        between += s.progress > 0 && s.progress < 10000;
    }
    // A bar that only jumped from empty to full would fail this.
    EXPECT_GE(between, 2);
    QStyleOptionProgressBar after;
    EXPECT_FALSE(bar(0, after));
    EXPECT_FALSE(bar(1, after));
    EXPECT_EQ(Row(form, 0)->text(StatusColumn), QString::fromUtf8(SJobCompleted));
}

// Long paths lose their middle, so that the file name stays in sight; the
// tooltips hold the whole texts.
TEST_F(GuiTest, TooltipsAndElision) {
    // 120 letters in one folder name make both paths too long for their columns, whatever the test
    // folder is called.
    const std::string folder = dir.File(std::string(120, 'f'));
    mkdir(folder.c_str(), 0755);
    const std::string input = folder + "/clip-with-a-name.kmtest";
    WriteFileText(input, "width=16\nheight=8\nframes=3\nrate=25\n");
    TMainForm form(dialogs);
    form.AddFiles(Paths({input}));
    ASSERT_EQ(form.ListView->topLevelItemCount(), 1);
    TConvertJobItem& job = *form.JobOf(Row(form, 0));
    job.Status = "AVI ファイルを作成できませんでした: " + std::string(200, 'x') + " の最後";
    form.RefreshJobRow(Row(form, 0));
    form.show();
    QCoreApplication::processEvents();

    // In column order: output, input, status.
    const std::string texts[] = {job.OutputFile, job.InputFile, job.Status};
    // What must survive the cut: the end of both paths, which is the file name, but the beginning
    // of the status, which says what went wrong.
    const std::string keep[] = {"clip-with-a-name.avi", "clip-with-a-name.kmtest", "AVI ファイルを"};
    for (int column = 0; column < 3; ++column) {
        SCOPED_TRACE(column);
        EXPECT_EQ(Row(form, 0)->toolTip(column).toStdString(), texts[column]);
        const QStyleOptionViewItem cell = form.ListView->CellOption(Row(form, 0), column);
        // The paths come cut to the cell; the status is cut at its end by the style.
        const QString shown = column == StatusColumn
                                  ? cell.fontMetrics.elidedText(cell.text, Qt::ElideRight, cell.rect.width())
                                  : cell.text;
        EXPECT_EQ(cell.textElideMode, column == StatusColumn ? Qt::ElideRight : Qt::ElideMiddle);
        EXPECT_LT(shown.size(), int(QString::fromStdString(texts[column]).size())) << "not cut: " << shown.toStdString();
        // The letters are measured too, since a shorter text could still be wider than its cell.
        EXPECT_LE(cell.fontMetrics.horizontalAdvance(shown), cell.rect.width());
        const QString kept = QString::fromStdString(keep[column]);
        EXPECT_TRUE(column == StatusColumn ? shown.startsWith(kept) : shown.endsWith(kept)) << shown.toStdString();
    }
}

// Tries ElidedPath at shrinking widths. The folder part gives way first, then the slash before the
// name, and only then the name itself.
TEST_F(GuiTest, PathsKeepTheirFileNameWhenCut) {
    const QFontMetrics metrics(FormFont());
    const QString path = QStringLiteral("/home/someone/videos/holidays/2024/summer/beach-and-sea.mp4");
    const QString name = QStringLiteral("/beach-and-sea.mp4");
    // Widths are measured in the form's font instead of being written as pixels, so the cases hold
    // on systems with other fonts.
    const int full = metrics.horizontalAdvance(path), nameWidth = metrics.horizontalAdvance(name);
    const QString ellipsis(QChar(0x2026));
    // At full width the path is unchanged, and one pixel less already forces a cut. The third
    // width just holds "/h", an ellipsis and the name. The fourth has room for an ellipsis and the
    // name without its slash. The last is too narrow for the name, which then loses its own middle
    // and keeps "be" and "mp4".
    struct Case {
        int width;
        QString start, end;  // of what is shown
    } cases[] = {
        {full, path, path},
        {full - 1, QStringLiteral("/home/"), name},
        {nameWidth + metrics.horizontalAdvance(QStringLiteral("/h") + ellipsis), QStringLiteral("/"), name},
        // Not even one letter of the folder fits: only that it was cut.
        {metrics.horizontalAdvance(ellipsis + name.mid(1)), ellipsis + QStringLiteral("beach"), name.mid(1)},
        {metrics.horizontalAdvance(QStringLiteral("beach") + ellipsis + QStringLiteral(".mp4")), QStringLiteral("be"), QStringLiteral("mp4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const QString shown = ElidedPath(path, metrics, c.width);
        // A hard limit: the ellipsis counts toward the width too.
        EXPECT_LE(metrics.horizontalAdvance(shown), c.width) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(c.start)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.end)) << shown.toStdString();
        // An ellipsis appears exactly when something was cut, so an uncut path is never marked and
        // a cut one is never passed off as whole.
        EXPECT_EQ(shown.contains(ellipsis), shown != path) << shown.toStdString();
    }
}
