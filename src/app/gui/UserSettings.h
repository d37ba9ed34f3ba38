// What the window remembers between runs: the last folder of each file
// dialog, the window's size and the reference-video choice for new jobs, in
// ${XDG_CONFIG_HOME:-~/.config}/komri/komri-gui.conf (QSettings).
#pragma once

#include <QSize>
#include <QString>

// The file dialogs whose last folder is remembered.
inline constexpr const char* OpenDialogName = "OpenDialog";
inline constexpr const char* SaveDialogName = "SaveDialog";

// "" until a file was chosen in that dialog.
QString RememberedFolder(const char* dialog);
void RememberFolderOf(const char* dialog, const QString& chosenFile);

QSize RememberedWindowSize(const QSize& firstStart);
void RememberWindowSize(const QSize& size);

// Whether a new job with video writes reference frames; yes at the first start.
bool RememberedReferenceVideo();
void RememberReferenceVideo(bool reference);
