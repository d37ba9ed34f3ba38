// komri-gui: the desktop program.
#include <QApplication>
#include <QTimer>
#include <iostream>

#include "app/gui/GuiCommandLine.h"
#include "app/gui/MainForm.h"
#include "app/gui/Translations.h"
#include "app/gui/UserDialogs.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"

namespace {
enum TExitStatus { exitOk = 0, exitUsage = 2 };
}

int main(int argc, char** argv) {
    // Help and version are answered before Qt starts, so they need no display.
    const TGuiArguments early = ParseGuiArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (early.Help) {
        std::cout << GuiUsageText();
        return exitOk;
    }
    if (early.Version) {
        std::cout << GuiVersionText();
        return exitOk;
    }

    // The plug-in list discovers the libraries and the built-in readers register before any window.
    InitializeBuiltinReaders();
    int result;
    {
        QApplication app(argc, argv);  // takes Qt's own options out of argv
        const TGuiArguments arguments = ParseGuiArguments(std::vector<std::string>(argv + 1, argv + argc));
        if (!arguments.UnknownOption.empty()) {
            std::cerr << GuiUnknownOptionText(arguments.UnknownOption);
            result = exitUsage;
        } else {
            InstallApplicationLanguage(app);
            TQtUserDialogs dialogs;
            TMainForm form(dialogs);
            form.show();
            QStringList files;
            for (const std::string& file : arguments.Files) files << QString::fromStdString(file);
            // Once the window is on the screen, so that an error box has it behind.
            if (!files.isEmpty()) QTimer::singleShot(0, &form, [&form, files] { form.AddFiles(files); });
            result = app.exec();
        }
    }
    FinalizeBuiltinReaders();
    DestroyPluginList();
    return result;
}
