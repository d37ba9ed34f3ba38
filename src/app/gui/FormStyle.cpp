/*
 * Supplies the font the windows share and places a window in the middle of its screen.
 */
#include "app/gui/FormStyle.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

QFont FormFont() {
    QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("Noto Sans CJK JP"),
                      QStringLiteral("Noto Sans JP")});
    font.setPixelSize(12);
    return font;
}

void CentreOnScreen(QWidget& window) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QRect frame = window.frameGeometry();
    // Subtracts half the outer frame from the centre of the area, which leaves out task bars.
    window.move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
}
