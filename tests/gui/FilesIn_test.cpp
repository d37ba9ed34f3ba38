// Files into the window: the open dialog's filter and its several files,
// files and folders dropped on the window, files named on the command line,
// and the one error box for the files that no reader opens.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include <sys/stat.h>

#include "app/gui/GuiCommandLine.h"
#include "app/gui/OpenFilter.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/Processes.h"
#include "GuiFixture.h"

namespace {

QStringList Pieces(const QString& filter) { return filter.split(QLatin1Char('|')); }

std::vector<std::string> RowInputs(TMainForm& form) {
    std::vector<std::string> inputs;
    for (int i = 0; i < form.ListView->topLevelItemCount(); ++i) inputs.push_back(form.JobOf(Row(form, i))->InputFile);
    return inputs;
}

// A drag of these addresses over the window and its drop; whether each was taken.
std::pair<bool, bool> DragAndDrop(TMainForm& form, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(&form, &enter);
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(&form, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

}  // namespace

TEST_F(GuiTest, OpenDialogFilter) {
    TMainForm form(dialogs);
    const QStringList pieces = Pieces(form.OpenDialogFilter);
    ASSERT_GE(pieces.size(), 6);
    ASSERT_EQ(pieces.size() % 2, 0);

    // First every file a reader opens, each ending once.
    EXPECT_EQ(pieces[0], QString::fromUtf8(AllMediaFilesCaption));
    const QStringList media = pieces[1].split(QLatin1Char(';'));
    for (const char* pattern : {"*.avi", "*.bmp", "*.ppm", "*.wav", "*.kmtest", "*.slow", "*.mp4", "*.mkv", "*.webm",
                                "*.png", "*.jpg", "*.mp3", "*.flac", "*.mpg", "*.mov", "*.asf"})
        EXPECT_EQ(media.count(QString::fromUtf8(pattern)), 1) << pattern;
    EXPECT_EQ(QStringList(media).removeDuplicates(), 0);
    EXPECT_FALSE(media.contains(QStringLiteral("*.srt")));

    // Then the plug-in list's own filter of the video readers, as it stands.
    const QString videoFilter = QString::fromStdString(PluginList().BuildFilter(KM_STREAM_VIDEO, VideoFilesFormat, ""));
    const QStringList video = Pieces(videoFilter);
    ASSERT_TRUE(video[0].startsWith(QStringLiteral("動画ファイル("))) << video[0].toStdString();
    EXPECT_EQ(pieces.mid(2, video.size() - 2), video.mid(0, video.size() - 2));
    // The reader of sound alone gets its own entry; all files come last, once.
    EXPECT_EQ(pieces.mid(pieces.size() - 4), (QStringList{QStringLiteral("Wave File(*.wav)"), QStringLiteral("*.wav"),
                                                           QStringLiteral("All Files(*.*)"), QStringLiteral("*.*")}));
    EXPECT_EQ(pieces.count(QStringLiteral("All Files(*.*)")), 1);
}

// Several files from the open dialog: each its own settings dialog, opened
// for it alone; a cancelled one passes over that file; the files no reader
// opens are told in one box at the end.
TEST_F(GuiTest, SeveralFilesFromTheOpenDialog) {
    const std::string junk1 = dir.File("notes.xyz"), junk2 = dir.File("list.xyz");
    WriteFileText(junk1, "not media");
    WriteFileText(junk2, "not media either");
    const std::string a = VideoAudio("a.kmtest"), b = VideoAudio("b.kmtest"), c = VideoAudio("c.kmtest");
    dialogs.OpenAnswers.push_back(Paths({a, junk1, b, c, junk2}));
    std::vector<std::string> shown;
    dialogs.EditAnswer = [&](TItemEditForm& f) {
        shown.push_back(f.InputEdit->text().toStdString());
        EXPECT_TRUE(dialogs.Errors.empty()) << "the error box came before the end";
        EXPECT_EQ(PluginList().OpenFiles().size(), 1u);
        (f.Job().InputFile == b ? f.CancelButton : f.OKButton)->click();
        return f.result();
    };
    TMainForm form(dialogs);
    form.AddJobButtonClick();
    EXPECT_EQ(shown, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(RowInputs(form), (std::vector<std::string>{a, c}));
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    EXPECT_EQ(dialogs.Errors[0].toStdString(), Format(SKMCannotOpen, junk1.c_str()) + "\n" + Format(SKMCannotOpen, junk2.c_str()));
    EXPECT_TRUE(PluginList().OpenFiles().empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Three files and a folder dropped at once: one job each with the defaults of
// a new job and no settings dialog; the folder's files in name order, its
// subfolders and hidden files passed over.
TEST_F(GuiTest, DropOfFilesAndAFolder) {
    const std::string one = VideoAudio("one.kmtest"), two = VideoAudio("two.kmtest");
    const std::string tone = Pattern("tone.kmtest", "", "audio_rate=8000\nchannels=1\nbits=16\nsamples=80\n");
    const std::string folder = dir.File("folder");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/sub").c_str(), 0755);
    const std::string inside[] = {folder + "/b-clip.kmtest", folder + "/A-clip.kmtest", folder + "/.hidden.kmtest",
                                  folder + "/sub/deep.kmtest", folder + "/c-readme.txt"};
    for (const std::string& path : inside)
        WriteFileText(path, path.ends_with(".txt") ? "text" : "width=8\nheight=8\nframes=2\nrate=25\n");
    dialogs.EditAnswer = [](TItemEditForm&) {
        ADD_FAILURE() << "a settings dialog for a dropped file";
        return int(QDialog::Rejected);
    };

    TMainForm form(dialogs);
    const auto [entered, dropped] = DragAndDrop(
        form, {QUrl::fromLocalFile(QString::fromStdString(one)), QUrl::fromLocalFile(QString::fromStdString(two)),
               QUrl::fromLocalFile(QString::fromStdString(tone)), QUrl::fromLocalFile(QString::fromStdString(folder)),
               QUrl(QStringLiteral("https://example.org/remote.mp4"))});
    EXPECT_TRUE(entered);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(RowInputs(form), (std::vector<std::string>{one, two, tone, folder + "/A-clip.kmtest", folder + "/b-clip.kmtest"}));
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    EXPECT_EQ(dialogs.Errors[0].toStdString(), Format(SKMCannotOpen, (folder + "/c-readme.txt").c_str()));
    EXPECT_TRUE(PluginList().OpenFiles().empty());

    const TConvertJobItem& both = *form.JobOf(Row(form, 0));
    EXPECT_EQ(both.OutputFile, dir.File("one.avi"));
    EXPECT_TRUE(both.VideoOutput && both.AudioOutput && both.ReferenceVideo);
    const TConvertJobItem& sound = *form.JobOf(Row(form, 2));
    EXPECT_TRUE(!sound.VideoOutput && sound.AudioOutput && !sound.ReferenceVideo);
    EXPECT_TRUE(form.RunButton->isEnabled());

    // Nothing but remote addresses is refused; so is every drop while a batch runs.
    EXPECT_EQ(DragAndDrop(form, {QUrl(QStringLiteral("https://example.org/remote.mp4"))}), std::make_pair(false, false));
    form.Running = true;
    EXPECT_EQ(DragAndDrop(form, {QUrl::fromLocalFile(QString::fromStdString(one))}), std::make_pair(false, false));
    form.Running = false;
    EXPECT_EQ(form.ListView->topLevelItemCount(), 5);
}

TEST_F(GuiTest, ManyFilesThatNoReaderOpensInOneBox) {
    QStringList junk;
    for (int i = 0; i < TMainForm::ListedOpenErrors + 3; ++i) {
        const std::string path = dir.File("junk" + std::to_string(i) + ".xyz");
        WriteFileText(path, "not media");
        junk << QString::fromStdString(path);
    }
    TMainForm form(dialogs);
    form.AddFiles(junk);
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    const QStringList lines = dialogs.Errors[0].split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), TMainForm::ListedOpenErrors + 1);
    EXPECT_EQ(lines[0].toStdString(), Format(SKMCannotOpen, junk[0].toStdString().c_str()));
    EXPECT_EQ(lines.back().toStdString(), "ほか 3 個のファイルも開けません");
    EXPECT_EQ(form.ListView->topLevelItemCount(), 0);
}

TEST_F(GuiTest, CommandLineArguments) {
    struct Case {
        std::vector<std::string> arguments;
        bool help, version;
        std::vector<std::string> files;
        std::string unknown;
    } cases[] = {
        {{"a.mp4", "/abs/b.wav"}, false, false, {AbsolutePath("a.mp4"), "/abs/b.wav"}, ""},
        {{"--help"}, true, false, {}, ""},
        {{"-h", "x"}, true, false, {AbsolutePath("x")}, ""},
        {{"--version"}, false, true, {}, ""},
        {{"-V"}, false, true, {}, ""},
        {{"--bogus", "a", "-x"}, false, false, {AbsolutePath("a")}, "--bogus"},
        // After "--" and for "-" everything is a file.
        {{"--", "--help", "-"}, false, false, {AbsolutePath("--help"), AbsolutePath("-")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const TGuiArguments a = ParseGuiArguments(c.arguments);
        EXPECT_EQ(a.Help, c.help);
        EXPECT_EQ(a.Version, c.version);
        EXPECT_EQ(a.Files, c.files);
        EXPECT_EQ(a.UnknownOption, c.unknown);
    }
}

// komri-gui a.mp4 b.wav: the files the program starts with become jobs as dropped files do.
TEST_F(GuiTest, FilesOfTheCommandLineBecomeJobs) {
    REQUIRE_FFMPEG();
    const std::string mp4 = MakeMedia(dir, "a.mp4", TestSourceInputs(0.2) + " -c:v libx264 -pix_fmt yuv420p -c:a aac");
    const std::string wav = MakeMedia(dir, "b.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.2");
    ASSERT_FALSE(mp4.empty() || wav.empty()) << "ffmpeg could not make the inputs";
    const std::string cwd = AbsolutePath(".");
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const TGuiArguments arguments = ParseGuiArguments({"a.mp4", "b.wav"});
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    QStringList files;
    for (const std::string& f : arguments.Files) files << QString::fromStdString(f);

    TMainForm form(dialogs);
    form.AddFiles(files);
    EXPECT_TRUE(dialogs.Errors.empty());
    ASSERT_EQ(RowInputs(form), (std::vector<std::string>{mp4, wav}));
    const TConvertJobItem& movie = *form.JobOf(Row(form, 0));
    EXPECT_EQ(movie.OutputFile, dir.File("a.avi"));
    EXPECT_TRUE(movie.VideoOutput && movie.AudioOutput && movie.ReferenceVideo);
    const TConvertJobItem& sound = *form.JobOf(Row(form, 1));
    EXPECT_EQ(sound.OutputFile, dir.File("b.avi"));
    EXPECT_TRUE(!sound.VideoOutput && sound.AudioOutput);
}

// Answered on the terminal before any window: they need no display.
TEST_F(GuiTest, HelpAndVersionOnTheTerminal) {
    TChildOptions noDisplay;
    noDisplay.Environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}};
    struct Case {
        std::vector<std::string> arguments;
        TChildOptions options;
        int status;
        std::string output;  // all of it, or for a refusal a line in it
    } cases[] = {
        {{"--help"}, noDisplay, 0, GuiUsageText()},
        {{"-platform", "offscreen", "-h"}, noDisplay, 0, GuiUsageText()},
        {{"--version"}, noDisplay, 0, std::string("komri-gui ") + KOMRI_VERSION + "\n"},
        {{"-platform", "offscreen", "--bogus"}, {}, 2, "komri-gui: unknown option '--bogus'\nTry 'komri-gui --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::vector<std::string> argv{KOMRI_GUI_EXE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        const TChildResult result = RunChild(argv, c.options, 60, &output);
        EXPECT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitStatus, c.status);
        if (c.status == 0) {
            EXPECT_EQ(output, c.output);
        } else {
            EXPECT_NE(output.find(c.output), std::string::npos) << output;
        }
    }
}
