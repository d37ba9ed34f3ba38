#include "base/Messages.h"

#include <libintl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/FileNames.h"

// The C library's count of catalogue changes: raised when LANGUAGE changes,
// so that translations it has kept are looked up again.
extern "C" int _nl_msg_cat_cntr;

namespace {

constexpr const char* MessageDomain = "komri";
constexpr const char* CatalogueFile = "en/LC_MESSAGES/komri.mo";
// The build's catalogue sits beside the programs in build/; an installed one
// in <datadir>/locale, found from the program's own folder.
constexpr const char* BuildCatalogueFolder = "locale";
#ifdef KOMRI_INSTALLED_LOCALE_FOLDER
constexpr const char* InstalledCatalogueFolder = KOMRI_INSTALLED_LOCALE_FOLDER;
#else
constexpr const char* InstalledCatalogueFolder = "../share/locale";
#endif

// "ja" of "ja_JP.UTF-8@variant".
std::string_view LanguagePart(std::string_view name) { return name.substr(0, name.find_first_of("_.@")); }

std::optional<TMessageLanguage> NamedLanguage(std::string_view name) {
    const std::string_view language = LanguagePart(name);
    if (language == "ja") return TMessageLanguage::Japanese;
    if (language == "en") return TMessageLanguage::English;
    return std::nullopt;
}

bool IsSet(const char* value) { return value && *value; }

const char* LanguageCode(TMessageLanguage language) { return language == TMessageLanguage::Japanese ? "ja" : "en"; }

// A locale whose message category is not "C", so that gettext reads LANGUAGE
// and looks the catalogue up whatever locales are installed; C.UTF-8 comes
// with the C library. Null when even that is missing: the thread's own locale
// is used then.
locale_t MakeLookupLocale() { return newlocale(LC_ALL_MASK, "C.UTF-8", nullptr); }

std::string FirstCatalogueFolder() {
    const std::string program = ProgramFolder();
    for (const std::string& folder : {program + BuildCatalogueFolder, program + InstalledCatalogueFolder}) {
        const std::string normal = std::filesystem::path(folder).lexically_normal().string();
        if (FileExists(normal + "/" + CatalogueFile)) return normal;
    }
    return std::string();
}

class TMessages {
public:
    TMessages() : FLookupLocale(MakeLookupLocale()) {
        if (const std::string folder = FirstCatalogueFolder(); !folder.empty()) BindFolder(folder);
        // Translations are UTF-8 whatever the locale's character set is.
        bind_textdomain_codeset(MessageDomain, "UTF-8");
        SetLanguage(LanguageOf(ProcessLanguageEnvironment()));
    }
    ~TMessages() = delete;  // outlives every thread that may still translate

    TMessageLanguage Language() const { return FLanguage.load(std::memory_order_relaxed); }

    const char* Translate(const char* text) const {
        if (Language() == TMessageLanguage::Japanese || !text || !*text) return text;
        const locale_t previous = FLookupLocale ? uselocale(FLookupLocale) : nullptr;
        const char* translated = dgettext(MessageDomain, text);
        if (previous) uselocale(previous);
        return translated;
    }

    locale_t SystemLocale() const { return FLookupLocale ? FLookupLocale : LC_GLOBAL_LOCALE; }

    void SetLanguage(TMessageLanguage language) {
        FLanguage.store(language, std::memory_order_relaxed);
        // gettext takes the language from LANGUAGE: the C library's own texts
        // then follow the choice, and so do programs started from here.
        setenv("LANGUAGE", LanguageCode(language), 1);
        ++_nl_msg_cat_cntr;
    }

    static void BindFolder(const std::string& folder) { bindtextdomain(MessageDomain, folder.c_str()); }

private:
    const locale_t FLookupLocale;
    std::atomic<TMessageLanguage> FLanguage{TMessageLanguage::Japanese};
};

TMessages& Messages() {
    static TMessages* const messages = new TMessages;
    return *messages;
}

// Chosen while the program starts, before any thread of its own.
[[maybe_unused]] const bool ChosenAtStart = (Messages(), true);

}  // namespace

TMessageLanguage LanguageOf(const TLanguageEnvironment& environment) {
    if (IsSet(environment.KomriLang))
        if (const auto named = NamedLanguage(environment.KomriLang)) return *named;
    const char* locale = IsSet(environment.LcAll)        ? environment.LcAll
                         : IsSet(environment.LcMessages) ? environment.LcMessages
                                                         : environment.Lang;
    const bool cLocale = !IsSet(locale) || std::string_view(locale) == "C" || std::string_view(locale) == "POSIX";
    if (!cLocale && IsSet(environment.Language)) {
        std::string_view list(environment.Language);
        while (!list.empty()) {
            const size_t colon = list.find(':');
            if (const auto named = NamedLanguage(list.substr(0, colon))) return *named;
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    return !cLocale && NamedLanguage(locale) == TMessageLanguage::Japanese ? TMessageLanguage::Japanese
                                                                            : TMessageLanguage::English;
}

TLanguageEnvironment ProcessLanguageEnvironment() {
    return {std::getenv("KOMRI_LANG"), std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
            std::getenv("LANG")};
}

const char* Tr(const char* text) { return Messages().Translate(text); }

TMessageLanguage MessageLanguage() { return Messages().Language(); }

locale_t SystemMessagesLocale() { return Messages().SystemLocale(); }

std::string MessageCatalogueFolder() {
    Messages();
    const char* folder = bindtextdomain(MessageDomain, nullptr);
    return folder ? folder : std::string();
}

void SetMessageLanguage(TMessageLanguage language) { Messages().SetLanguage(language); }

void SetMessageCatalogueFolder(const std::string& folder) {
    Messages();
    TMessages::BindFolder(folder);
}
