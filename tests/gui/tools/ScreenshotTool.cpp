// Renders the main window with a few jobs in several states into a PNG, for
// the README. Run it under Xvfb through scripts/screenshot.sh.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "app/NewJob.h"
#include "app/gui/MainForm.h"
#include "app/gui/UserDialogs.h"
#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TESTPATTERN.kmp OUT.png\n", argv[0]);
        return 2;
    }
    TTempDir dir;
    setenv("KOMRI_REGISTRY", dir.File("registry.ini").c_str(), 1);
    PluginList().AddPluginFile(argv[1]);
    InitializeBuiltinReaders();
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("KOMRI Reader Codec 変換"));
        TQtUserDialogs dialogs;
        TMainForm form(dialogs);

        const char* names[] = {"holiday.kmtest", "interview.kmtest", "concert.kmtest", "trailer.kmtest"};
        for (const char* name : names) {
            std::string path = dir.File(name);
            WriteFileText(path, "width=64\nheight=48\nframes=25\nrate=25\naudio_rate=8000\nchannels=1\nbits=16\nsamples=8000\n");
            std::shared_ptr<TKMFile> file = PluginList().OpenFile(path, KM_STREAM_VIDEO | KM_STREAM_AUDIO);
            form.AddRow(std::make_unique<TConvertJobItem>(MakeNewJob(path, file->FileInfo())));
        }
        form.JobOf(form.ListView->topLevelItem(1))->OutputFile = dir.File("no-such-folder/interview.avi");
        form.show();
        // Converts the first three rows, then shows the fourth as it runs.
        QTimer::singleShot(100, &form, [&] {
            form.RunButtonClick();
            auto* last = form.ListView->topLevelItem(3);
            form.JobOf(last)->Status = "映像を出力中... 42.00%";
            form.RefreshJobRow(last);
            form.ListView->setCurrentItem(form.ListView->topLevelItem(0));
            QTimer::singleShot(200, &form, [&] {
                if (!form.grab().save(QString::fromLocal8Bit(argv[2]))) result = 1;
                app.quit();
            });
        });
        app.exec();
    }
    FinalizeBuiltinReaders();
    DestroyPluginList();
    return result;
}
