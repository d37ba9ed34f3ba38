// The program's messages in the user's language. Every text of the program's
// own is written in Japanese and is its own message identifier: Japanese
// shows it as it stands, every other language gets its English translation
// from the catalogue komri.mo (GNU gettext, compiled from po/en.po).
#pragma once

#include <locale.h>

#include <string>

// Marks a message text where it is defined, so that xgettext collects it into
// the catalogue's template; the text itself. Translated where it is used, by Tr.
#define KOMRI_TEXT(text) text

// The one translation call: text in the program's language. The Japanese
// text itself, or its English translation (the text itself when the catalogue
// lacks one). Cheap and safe from any thread; the result lives as long as the
// program. A format keeps its conversions, so the compiler still checks the
// arguments of Format(Tr(SFormat), ...).
const char* Tr(const char* text) __attribute__((format_arg(1)));

enum class TMessageLanguage { Japanese, English };

// The variables that choose the language, as the environment has them (null
// for an unset one).
struct TLanguageEnvironment {
    const char* KomriLang = nullptr;  // "ja" or "en" (a locale name of either is taken too) overrides the rest
    const char* Language = nullptr;   // GNU list of preferences, "fr:ja:en"
    const char* LcAll = nullptr;
    const char* LcMessages = nullptr;
    const char* Lang = nullptr;
};

// The language the variables ask for: KOMRI_LANG; else the first entry of
// LANGUAGE that is Japanese or English, unless the locale is C or POSIX (as
// gettext does); else Japanese for a Japanese locale (the first of LC_ALL,
// LC_MESSAGES and LANG that is set) and English for every other one, C and
// POSIX included. Whether that locale is installed does not matter.
TMessageLanguage LanguageOf(const TLanguageEnvironment& environment);
TLanguageEnvironment ProcessLanguageEnvironment();

// The language messages are shown in, chosen from the process's environment
// when the program starts.
TMessageLanguage MessageLanguage();

// The locale whose message texts the C library's own texts (strerror) use:
// the same language as Tr where the C library has it.
locale_t SystemMessagesLocale();

// Where the catalogue is looked for: <locale folder>/en/LC_MESSAGES/komri.mo.
// At start the build's folder beside the program (build/locale), else the
// installed one beside the program's folder (../share/locale).
std::string MessageCatalogueFolder();

// For start-up and tests only: no other thread may translate meanwhile. The
// language is handed to programs started from here through LANGUAGE.
void SetMessageLanguage(TMessageLanguage language);
void SetMessageCatalogueFolder(const std::string& folder);
