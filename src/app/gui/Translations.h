// The window's language: the program's messages (Tr) and Qt's own texts, such
// as the buttons of its message boxes and file dialogs, follow the same choice.
#pragma once

#include "base/Messages.h"

class QCoreApplication;

inline constexpr const char* SApplicationTitle = KOMRI_TEXT("KOMRI Reader Codec 変換");

// Titles the application and, for Japanese, loads Qt's own Japanese texts
// (qtbase_ja.qm of Qt's translations folder). False when that file is missing:
// Qt's texts stay English then.
bool InstallApplicationLanguage(QCoreApplication& application);
