/*
 * Points the messages at the build's catalogue, switches to English, and finally to Japanese.
 */
#include "support/Languages.h"

#include "base/Messages.h"

TEnglishMessages::TEnglishMessages() {
    SetMessageCatalogueFolder(KOMRI_BINARY_DIR "/locale");
    SetMessageLanguage(TMessageLanguage::English);
}

TEnglishMessages::~TEnglishMessages() { SetMessageLanguage(TMessageLanguage::Japanese); }
