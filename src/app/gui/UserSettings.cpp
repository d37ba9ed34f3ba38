/*
 * Keeps the window's few choices in QSettings, each under a fixed key. Every function opens a
 * short-lived TUserSettings, reads or writes one value and lets it go; where no value is stored
 * yet, the reading functions fall back to a default.
 */
#include "app/gui/UserSettings.h"

#include <QFileInfo>
#include <QSettings>

namespace {

constexpr const char* Organization = "komri";
constexpr const char* Application = "komri-gui";
constexpr const char* WindowSizeKey = "MainWindow/Size";
constexpr const char* ReferenceVideoKey = "NewJob/ReferenceVideo";

// "OpenDialog" gives the key "OpenDialog/Folder", so each dialog has a folder of its own.
QString FolderKey(const char* dialog) { return QString::fromUtf8(dialog) + QStringLiteral("/Folder"); }

// Every use opens its own; they share one cached file.
class TUserSettings : public QSettings {
public:
    TUserSettings() : QSettings(QString::fromUtf8(Organization), QString::fromUtf8(Application)) {}
};

}  // namespace

QString RememberedFolder(const char* dialog) {
    TUserSettings settings;
    return settings.value(FolderKey(dialog)).toString();
}

void RememberFolderOf(const char* dialog, const QString& chosenFile) {
    TUserSettings settings;
    // Only the folder is kept: "/v/a.avi" stores "/v".
    settings.setValue(FolderKey(dialog), QFileInfo(chosenFile).absolutePath());
}

QSize RememberedWindowSize(const QSize& firstStart) {
    TUserSettings settings;
    const QSize size = settings.value(QString::fromUtf8(WindowSizeKey)).toSize();
    // A missing value turns into an invalid QSize, with negative sides, and the caller's size is
    // used.
    return size.isValid() ? size : firstStart;
}

void RememberWindowSize(const QSize& size) {
    TUserSettings settings;
    settings.setValue(QString::fromUtf8(WindowSizeKey), size);
}

bool RememberedReferenceVideo() {
    TUserSettings settings;
    return settings.value(QString::fromUtf8(ReferenceVideoKey), true).toBool();
}

void RememberReferenceVideo(bool reference) {
    TUserSettings settings;
    settings.setValue(QString::fromUtf8(ReferenceVideoKey), reference);
}
