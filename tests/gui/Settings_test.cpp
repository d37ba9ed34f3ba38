// What the window remembers between runs, seen from a second window: the
// last folder of each file dialog, the window's size and the reference-video
// choice for new jobs.
#include <QCheckBox>
#include <QPushButton>

#include <sys/stat.h>

#include "app/gui/UserSettings.h"
#include "GuiFixture.h"

TEST_F(GuiTest, SettingsComeBackInASecondWindow) {
    const std::string picked = dir.File("picked"), saved = dir.File("saved");
    mkdir(picked.c_str(), 0755);
    mkdir(saved.c_str(), 0755);
    const std::string first = VideoAudio("picked/first.kmtest");
    {
        TMainForm form(dialogs);
        // The first start: the window's first size, no folder, reference frames.
        EXPECT_EQ(form.size(), QSize(528, 300));
        dialogs.OpenAnswers.push_back(Paths({first}));
        dialogs.SaveAnswers.push_back(QString::fromStdString(saved + "/elsewhere.avi"));
        dialogs.EditAnswer = [&](TItemEditForm& f) {
            EXPECT_TRUE(f.RefAVICheckBox->isChecked());
            f.OutputButton->click();
            f.RefAVICheckBox->click();
            f.OKButton->click();
            return f.result();
        };
        form.AddJobButtonClick();
        EXPECT_TRUE(dialogs.LastOpenOptions.Folder.isEmpty());
        EXPECT_EQ(dialogs.LastSaveOptions.InitialName.toStdString(), picked + "/first.avi");
        ASSERT_EQ(form.ListView->topLevelItemCount(), 1);
        EXPECT_EQ(form.JobOf(Row(form, 0))->OutputFile, saved + "/elsewhere.avi");
        form.show();
        form.resize(700, 420);
        EXPECT_TRUE(form.close());
    }

    TMainForm second(dialogs);
    EXPECT_EQ(second.size(), QSize(700, 420));
    // New jobs write uncompressed video now, also those dropped on the window.
    second.AddFiles(Paths({VideoAudio("dropped.kmtest")}));
    ASSERT_EQ(second.ListView->topLevelItemCount(), 1);
    EXPECT_TRUE(second.JobOf(Row(second, 0))->VideoOutput);
    EXPECT_FALSE(second.JobOf(Row(second, 0))->ReferenceVideo);
    // The open dialog starts in the folder of the last file chosen in it.
    second.AddJobButtonClick();
    EXPECT_EQ(dialogs.LastOpenOptions.Folder.toStdString(), picked);
    // The save dialog offers the output's name in the folder last chosen in it.
    dialogs.EditAnswer = [&](TItemEditForm& f) {
        EXPECT_FALSE(f.RefAVICheckBox->isChecked());
        f.OutputButton->click();  // cancelled
        f.CancelButton->click();
        return f.result();
    };
    second.ListView->setCurrentItem(Row(second, 0));
    second.ListViewDblClick();
    EXPECT_EQ(dialogs.LastSaveOptions.InitialName.toStdString(), saved + "/dropped.avi");

    // A job without video leaves the choice alone: its reference box cannot be changed.
    dialogs.OpenAnswers.push_back(Paths({Pattern("tone.kmtest", "", "audio_rate=8000\nchannels=1\nbits=16\nsamples=80\n")}));
    dialogs.EditAnswer = [](TItemEditForm& f) {
        f.OKButton->click();
        return f.result();
    };
    second.AddJobButtonClick();
    ASSERT_EQ(second.ListView->topLevelItemCount(), 2);
    EXPECT_FALSE(RememberedReferenceVideo());
}
