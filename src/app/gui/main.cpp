// komri-gui: the desktop program.
#include <QApplication>

#include "app/gui/MainForm.h"
#include "app/gui/UserDialogs.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"

int main(int argc, char** argv) {
    // The plug-in list discovers the libraries and the built-in readers register before any window.
    InitializeBuiltinReaders();
    int result;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("KOMRI Reader Codec 変換"));
        TQtUserDialogs dialogs;
        TMainForm form(dialogs);
        form.show();
        result = app.exec();
    }
    FinalizeBuiltinReaders();
    DestroyPluginList();
    return result;
}
