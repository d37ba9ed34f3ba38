// Takes the README's pictures of the window under Xvfb (scripts/screenshot.sh):
// a batch while it runs, with the running job's progress bar, and the jobs
// of a drop of files and a folder with the error box for the file that no
// reader opens. The inputs are made by the ffmpeg command; the running job
// reads through the slow test reader, so that the picture catches it midway.
// The window speaks the language the environment chooses (KOMRI_LANG); the
// pictures' names end with the suffix given.
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <functional>

#include "app/gui/MainForm.h"
#include "app/gui/Translations.h"
#include "app/gui/UserDialogs.h"
#include "base/Messages.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

// The running job's progress at which the batch is taken.
constexpr double ShotProgress = 40;

bool MakeInputs(const TTempDir& dir) {
    const std::string movie = TestSourceInputs(1, 25, "320x240");
    struct Input {
        const char* name;
        std::string args;
    } inputs[] = {
        {"Videos/holiday.mp4", movie + " -c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"Videos/interview.mkv", movie + " -c:v libvpx -c:a libvorbis"},
        {"Videos/trailer.webm", movie + " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus -ar 48000"},
        {"Videos/voice.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"},
        {"Camera/clip-0001.mov", movie + " -c:v mjpeg -c:a pcm_s16le"},
        {"Camera/clip-0002.mp4", movie + " -c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"Camera/snapshot.png", "-f lavfi -i testsrc2=size=320x240 -frames:v 1"},
        {"Camera/ambience.flac", "-f lavfi -i sine=frequency=220:sample_rate=44100:duration=1"},
        {"Music/theme.mp3", "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=1 -c:a libmp3lame"},
    };
    for (const Input& input : inputs)
        if (MakeMedia(dir, input.name, input.args).empty()) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", input.name);
            return false;
        }
    WriteFileText(dir.File("Videos/concert.slow"), "500 0\n");  // 500 frames, 2 ms each
    WriteFileText(dir.File("Camera/notes.pdf"), "%PDF-1.4\n");
    return true;
}

QString Path(const TTempDir& dir, const char* name) { return QString::fromStdString(dir.File(name)); }

// The window and whatever stands over it, from the screen.
QPixmap GrabAround(const QWidget& window, int margin) {
    QRect area = window.frameGeometry().adjusted(-margin, -margin, margin, margin);
    QScreen* screen = window.screen();
    return screen->grabWindow(0).copy(area.intersected(screen->geometry()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TESTPATTERN.kmp SLOWFRAMES.kmp OUTDIR [SUFFIX]\n", argv[0]);
        return 2;
    }
    SetMessageCatalogueFolder(KOMRI_BINARY_DIR "/locale");
    TTempDir dir;
    setenv("KOMRI_REGISTRY", dir.File("registry.ini").c_str(), 1);
    for (const char* folder : {"Videos", "Camera", "Music"}) QDir().mkpath(Path(dir, folder));
    if (!MakeInputs(dir)) return 1;
    const QString out = QString::fromLocal8Bit(argv[3]);
    const QString suffix = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();

    PluginList().AddPluginFile(argv[1]);
    PluginList().AddPluginFile(argv[2]);
    InitializeBuiltinReaders();
    int result = 0;
    {
        QApplication app(argc, argv);
        InstallApplicationLanguage(app);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, Path(dir, "settings"));
        TQtUserDialogs dialogs;

        // A batch: one done, one failed, one running, two to come.
        TMainForm batch(dialogs);
        batch.resize(760, 300);
        batch.AddFiles({Path(dir, "Videos/holiday.mp4"), Path(dir, "Videos/interview.mkv"),
                                Path(dir, "Videos/concert.slow"), Path(dir, "Videos/trailer.webm"),
                                Path(dir, "Videos/voice.wav")});
        batch.JobOf(batch.ListView->topLevelItem(1))->OutputFile = dir.File("no-such-folder/interview.avi");
        batch.JobOf(batch.ListView->topLevelItem(2))->ReferenceVideo = false;
        batch.show();
        bool batchTaken = false;
        std::function<void()> watch = [&] {
            const TConvertJobItem& running = *batch.JobOf(batch.ListView->topLevelItem(2));
            if (!batchTaken && running.Progress >= ShotProgress && running.Status != Tr(SJobCompleted)) {
                batchTaken = true;
                if (!GrabAround(batch, 8).save(out + QStringLiteral("/batch-running") + suffix + QStringLiteral(".png"))) result = 1;
            }
            if (batch.Running) QTimer::singleShot(10, &batch, watch);
        };

        // A drop of two files and a folder on a new window; the error box stands over it.
        TMainForm dropped(dialogs);
        bool dropTaken = false;
        std::function<void()> waitForBox = [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) {
                QTimer::singleShot(100, &dropped, waitForBox);
                return;
            }
            // Over the lower part of the window, so that the new rows stay in sight.
            const QRect window = dropped.frameGeometry();
            box->move(window.x() + (window.width() - box->width()) / 2, window.bottom() - box->height() - 50);
            QTimer::singleShot(300, box, [&, box] {
                dropTaken = true;
                if (!GrabAround(dropped, 8).save(out + QStringLiteral("/drop-result") + suffix + QStringLiteral(".png"))) result = 1;
                box->close();
            });
        };
        auto drop = [&] {
            batch.hide();
            dropped.resize(760, 340);
            dropped.show();
            QTimer::singleShot(300, &dropped, [&] {
                // The box runs its own loop inside the drop; it is taken once it is drawn.
                QTimer::singleShot(100, &dropped, waitForBox);
                QMimeData data;
                data.setUrls({QUrl::fromLocalFile(Path(dir, "Music/theme.mp3")),
                              QUrl::fromLocalFile(Path(dir, "Videos/voice.wav")),
                              QUrl::fromLocalFile(Path(dir, "Camera"))});
                QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(&dropped, &enter);
                QDropEvent event(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(&dropped, &event);
                app.quit();
            });
        };

        QTimer::singleShot(300, &batch, [&] {
            QTimer::singleShot(0, &batch, watch);
            batch.RunButtonClick();
            drop();
        });
        app.exec();
        if (!batchTaken) std::fprintf(stderr, "the batch ended before it could be taken\n");
        if (!dropTaken) std::fprintf(stderr, "no error box came with the drop\n");
        if (!batchTaken || !dropTaken) result = 1;
    }
    FinalizeBuiltinReaders();
    DestroyPluginList();
    return result;
}
