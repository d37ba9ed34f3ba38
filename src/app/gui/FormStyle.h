// What both windows share: the font and centring on the screen.
#pragma once

#include <QFont>

class QWidget;

// "ＭＳ Ｐゴシック" at 12 pixels, falling back to the system's Japanese font.
QFont FormFont();
void CentreOnScreen(QWidget& window);
