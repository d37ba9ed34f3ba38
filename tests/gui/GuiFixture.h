// What the window tests share: scripted answers in place of the person at the
// screen, the offscreen application with the test readers, small inputs of
// the test-pattern reader and settings in the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QSettings>
#include <QTreeWidgetItem>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/gui/ItemEditForm.h"
#include "app/gui/MainForm.h"
#include "app/gui/UserDialogs.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"
#include "support/TestSupport.h"

// Answers that a test queues up; an unexpected question fails the test.
class TScriptedDialogs : public IUserDialogs {
public:
    std::deque<QStringList> OpenAnswers;
    std::deque<QString> SaveAnswers;
    std::deque<bool> YesNoAnswers;
    std::function<int(TItemEditForm&)> EditAnswer = [](TItemEditForm& f) {
        f.OKButton->click();
        return f.result();
    };
    std::vector<QString> Errors;
    std::vector<QString> Questions;
    TFileDialogOptions LastOpenOptions;
    TFileDialogOptions LastSaveOptions;

    QStringList GetOpenFileNames(QWidget*, const TFileDialogOptions& o) override {
        LastOpenOptions = o;
        if (OpenAnswers.empty()) return {};
        QStringList a = OpenAnswers.front();
        OpenAnswers.pop_front();
        return a;
    }
    QString GetSaveFileName(QWidget*, const TFileDialogOptions& o) override {
        LastSaveOptions = o;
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
        static bool readersAdded = false;
        if (!readersAdded) {
            readersAdded = true;
            PluginList().AddPluginFile(KOMRI_TESTPATTERN_KMP);
            PluginList().AddPluginFile(KOMRI_TEST_PLUGIN_DIR "/slowframes.kmp");
            InitializeBuiltinReaders();
        }
    }
    // Every test starts as the program's first start.
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.File("settings")));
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
    // An input of the slow test reader: 2 ms a frame and a block.
    std::string Slow(const std::string& name, int frames, int samples = 0) {
        std::string path = dir.File(name + ".slow");
        WriteFileText(path, std::to_string(frames) + " " + std::to_string(samples) + "\n");
        return path;
    }
    static QStringList Paths(std::initializer_list<std::string> paths) {
        QStringList list;
        for (const std::string& p : paths) list << QString::fromStdString(p);
        return list;
    }

    TTempDir dir;
    TScriptedDialogs dialogs;
};

// Calls back at every event of one type that reaches the watched object.
class TEventRecorder : public QObject {
public:
    TEventRecorder(QEvent::Type type, std::function<void()> onEvent) : FType(type), FOnEvent(std::move(onEvent)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == FType) FOnEvent();
        return false;
    }

private:
    QEvent::Type FType;
    std::function<void()> FOnEvent;
};

inline QTreeWidgetItem* Row(TMainForm& f, int i) { return f.ListView->topLevelItem(i); }
