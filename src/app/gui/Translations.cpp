/*
 * Sets the application's title and, when the messages are Japanese, installs Qt's matching
 * translation.
 */
#include "app/gui/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool InstallApplicationLanguage(QCoreApplication& application) {
    QCoreApplication::setApplicationName(QString::fromUtf8(Tr(SApplicationTitle)));
    // Qt's texts are English of themselves.
    if (MessageLanguage() != TMessageLanguage::Japanese) return true;
    // The application owns the translator, since installTranslator does not; it must live while Qt
    // looks texts up.
    auto* translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
