// The window in either language: its statuses, its question and Qt's own
// buttons follow the program's choice.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cerrno>

#include "app/gui/Translations.h"
#include "base/System.h"
#include "support/Languages.h"
#include "GuiFixture.h"

// Drives the main form and a plain Qt message box while a TEnglishMessages object is in scope, and
// compares the texts they show. The first test queues two jobs, clicks Abort from a timer that
// fires inside the running batch and answers No, so both final statuses can be read once the click
// on Convert returns. The second installs the application language inside that scope and again
// after it, and reads the program name and the Yes button each time.
TEST_F(GuiTest, WindowShowsItsStatusesAndQuestionInEnglish) {
    TEnglishMessages english;
    TMainForm form(dialogs);
    for (const char* name : {"long.kmtest", "next.kmtest"}) {
        dialogs.OpenAnswers.push_back(Paths({VideoAudio(name, 200)}));
        form.AddJobButtonClick();
    }
    // The folder does not exist, so this job fails with the system's own text in brackets while
    // the first one completes.
    form.JobOf(Row(form, 1))->OutputFile = dir.File("missing-folder/next.avi");
    dialogs.YesNoAnswers.push_back(false);  // the batch goes on
    QTimer::singleShot(0, &form, [&] {
        EXPECT_EQ(form.AbortButton->text(), QStringLiteral("Abort"));
        form.AbortButton->click();
    });
    form.RunButton->click();
    ASSERT_EQ(dialogs.Questions.size(), 1u);
    EXPECT_EQ(dialogs.Questions[0], QStringLiteral("Confirm|Abort the conversion?"));
    EXPECT_EQ(Row(form, 0)->text(2), QStringLiteral("Completed successfully"));
    EXPECT_EQ(Row(form, 1)->text(2), QStringLiteral("Cannot create the AVI file (No such file or directory)"));
}

TEST_F(GuiTest, QtsOwnButtonsAndTheTitleFollowTheLanguage) {
    auto yesButton = [] {
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        return box.button(QMessageBox::Yes)->text();
    };
    {
        TEnglishMessages english;
        // Installing is a separate step from choosing the messages, which is why it is repeated
        // below once the English scope has ended.
        EXPECT_TRUE(InstallApplicationLanguage(*QCoreApplication::instance()));
        EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("KOMRI Reader Codec Converter"));
        EXPECT_EQ(yesButton(), QStringLiteral("&Yes"));
    }
    // Qt's Japanese texts come with Debian's qt6-translations-l10n.
    ASSERT_TRUE(InstallApplicationLanguage(*QCoreApplication::instance()));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("KOMRI Reader Codec 変換"));
    EXPECT_TRUE(yesButton().contains(QStringLiteral("はい"))) << yesButton().toStdString();
}
