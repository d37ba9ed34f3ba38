// The program's messages in English for the life of an object, read from the
// build's catalogue; Japanese again afterwards, as every test expects.
#pragma once

class TEnglishMessages {
public:
    TEnglishMessages();
    ~TEnglishMessages();
    TEnglishMessages(const TEnglishMessages&) = delete;
    TEnglishMessages& operator=(const TEnglishMessages&) = delete;
};

// The environment of a child program that picks its language from LANG alone.
inline constexpr const char* LanguageFromLang = "env -u KOMRI_LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES";
