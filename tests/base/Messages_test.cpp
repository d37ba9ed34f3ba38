/*
 * Tests how the message language is chosen and whether the texts are translated. The first test
 * feeds made-up environments to LanguageOf(), so it does not depend on the machine. The others
 * call Tr() and SystemErrorText() in the running process, which speaks Japanese until a
 * TEnglishMessages object switches it to English for its scope. The texts to look up come from the
 * template file made by the build.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/FileNames.h"
#include "base/Messages.h"
#include "base/System.h"
#include "support/Languages.h"

namespace {

// The identifiers of the template the build extracts from the sources, one
// line each (xgettext --no-wrap); escapes undone.
std::vector<std::string> TemplateTexts() {
    std::ifstream in(KOMRI_BINARY_DIR "/po/komri.pot");
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        // The empty identifier belongs to the template's header and is no message.
        if (line.rfind("msgid \"", 0) != 0 || line == "msgid \"\"") continue;
        std::string text;
        // Starts after the 7 characters of the opening msgid and quote, and stops before the
        // closing quote.
        for (size_t i = 7; i + 1 < line.size(); ++i) {
            // The second condition keeps an escape from taking the closing quote as its character.
            // Escapes other than \n and \t stand for the character itself, such as a quote or a
            // backslash.
            if (line[i] == '\\' && i + 2 < line.size()) {
                const char c = line[++i];
                text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            } else {
                text += line[i];
            }
        }
        texts.push_back(text);
    }
    return texts;
}

// Line breaks and tabs fail too, being below 0x20. The bytes are taken as unsigned, since a signed
// char would make those from 0x80 up negative.
bool IsPlainAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80 || c < 0x20) return false;
    return true;
}

}  // namespace

TEST(MessageLanguage, ChosenFromTheEnvironmentWhateverIsInstalled) {
    struct Case {
        const char* what;
        TLanguageEnvironment environment;
        TMessageLanguage expected;
    };
    using enum TMessageLanguage;
    // The rows fix an order: KOMRI_LANG, then LANGUAGE, then LC_ALL, LC_MESSAGES and LANG.
    // LANGUAGE counts only when a locale other than C is set, and C.UTF-8 is enough for that. A
    // setting that names no known language is passed over if it is KOMRI_LANG or LANGUAGE: "de"
    // with a Japanese LANG gives Japanese. An unknown locale gives English.
    const Case cases[] = {
        {"nothing set", {}, English},
        {"C", {.Lang = "C"}, English},
        {"POSIX", {.Lang = "POSIX"}, English},
        {"C.UTF-8", {.Lang = "C.UTF-8"}, English},
        {"Japanese locale", {.Lang = "ja_JP.UTF-8"}, Japanese},
        {"Japanese, another character set", {.Lang = "ja_JP.eucJP"}, Japanese},
        {"Japanese with no country", {.Lang = "ja"}, Japanese},
        {"another language", {.Lang = "de_DE.UTF-8"}, English},
        {"English", {.Lang = "en_US.UTF-8"}, English},
        {"LC_ALL before LANG", {.LcAll = "C.UTF-8", .Lang = "ja_JP.UTF-8"}, English},
        {"LC_MESSAGES before LANG", {.LcMessages = "ja_JP.UTF-8", .Lang = "en_GB.UTF-8"}, Japanese},
        {"LC_ALL before LC_MESSAGES", {.LcAll = "ja_JP.UTF-8", .LcMessages = "C"}, Japanese},
        {"an empty LC_ALL is unset", {.LcAll = "", .Lang = "ja_JP.UTF-8"}, Japanese},
        {"LANGUAGE's first known entry", {.Language = "fr:ja:en", .Lang = "de_DE.UTF-8"}, Japanese},
        {"LANGUAGE before the locale", {.Language = "en", .Lang = "ja_JP.UTF-8"}, English},
        {"LANGUAGE of unknown entries", {.Language = "fr:de", .Lang = "ja_JP.UTF-8"}, Japanese},
        {"LANGUAGE with a C.UTF-8 locale", {.Language = "ja", .Lang = "C.UTF-8"}, Japanese},
        {"LANGUAGE ignored in the C locale", {.Language = "ja", .Lang = "C"}, English},
        {"LANGUAGE ignored without a locale", {.Language = "ja"}, English},
        {"KOMRI_LANG=ja", {.KomriLang = "ja", .Language = "en", .LcAll = "C"}, Japanese},
        {"KOMRI_LANG=en", {.KomriLang = "en", .LcAll = "ja_JP.UTF-8"}, English},
        {"KOMRI_LANG as a locale name", {.KomriLang = "ja_JP.UTF-8", .Lang = "C"}, Japanese},
        {"KOMRI_LANG of another language", {.KomriLang = "de", .Lang = "ja_JP.UTF-8"}, Japanese},
    };
    for (const Case& c : cases) EXPECT_EQ(LanguageOf(c.environment), c.expected) << c.what;
}

TEST(MessageLanguage, TestsRunInJapanese) {
    // The texts in the sources are Japanese, so in this language Tr() gives back what it got.
    EXPECT_EQ(MessageLanguage(), TMessageLanguage::Japanese);
    EXPECT_STREQ(Tr("正常に完了しました。"), "正常に完了しました。");
}

// Every text of the sources, looked up as the programs look it up (the
// process's own locale is "C", which gettext alone would not translate in).
TEST(MessageLanguage, EveryTextHasAPlainEnglishForm) {
    const std::vector<std::string> texts = TemplateTexts();
    // Without this check an empty list would let the loop below pass with nothing tested.
    ASSERT_GT(texts.size(), 100u) << "the template of the build is missing";
    TEnglishMessages english;
    for (const std::string& text : texts) {
        const std::string translated = Tr(text.c_str());
        // A lookup that finds no translation gives back the text itself, so equality means a
        // missing entry.
        EXPECT_NE(translated, text) << "not translated";
        EXPECT_TRUE(IsPlainAscii(translated)) << text << " -> " << translated;
        // Messages end without a full stop; an ellipsis is allowed.
        EXPECT_FALSE(translated.ends_with(".") && !translated.ends_with("...")) << translated;
    }
}

TEST(MessageLanguage, TranslatesFromManyThreadsAtOnce) {
    const std::vector<std::string> texts = TemplateTexts();
    TEnglishMessages english;
    std::vector<std::string> expected;
    // Looked up on one thread first, as the reference for the others.
    for (const std::string& text : texts) expected.push_back(Tr(text.c_str()));
    // One counter per thread, so no lock is needed; they are read only after all threads have been
    // joined.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (size_t i = 0; i < texts.size(); ++i)
                    if (Tr(texts[i].c_str()) != expected[i]) ++mismatches[t];
        });
    for (std::thread& thread : threads) thread.join();
    for (int count : mismatches) EXPECT_EQ(count, 0);
}

TEST(MessageLanguage, SystemReasonsInTheSameLanguage) {
    {
        // The inner block ends the English scope before the Japanese check below.
        TEnglishMessages english;
        EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
        EXPECT_EQ(SystemErrorText(ENOSPC), "No space left on device");
    }
    // Japanese where the C library has its Japanese texts (Debian's libc-l10n),
    // whatever locales are installed.
    const bool libraryHasJapanese = FileExists("/usr/share/locale/ja/LC_MESSAGES/libc.mo");
    // Compares only the kind of text, not its wording: plain ASCII is expected exactly when the
    // library's Japanese catalogue is absent.
    EXPECT_EQ(IsPlainAscii(SystemErrorText(ENOENT)), !libraryHasJapanese) << SystemErrorText(ENOENT);
}
