/*
 * Draws the job list and keeps its columns in proportion. The delegate prepares each cell: paths
 * are shortened to the room the style leaves, and a status cell that carries ProgressRole data is
 * painted as a progress bar. The view owns the delegate and offers each key to the KeyDown
 * callback before handling it itself. Column widths are kept as shares of a reference list width;
 * a resize of the list applies them, and a drag of a column replaces them. FSharing tells these
 * two apart, because both arrive as the header's sectionResized signal.
 */
#include "app/gui/JobListView.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

namespace {
// Two decimals, as the status text shows the percentage.
constexpr int ProgressSteps = 10000;
}  // namespace

// Tries the forms from the fullest to the shortest and returns the first that fits. For
// "/home/user/clip.avi" the last slash is at 10, so the folder is "/home/user" and the tail
// "/clip.avi".
QString ElidedPath(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width) return path;
    const QString ellipsis(QChar(0x2026));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    // A path without a slash, or with its only slash at the front, has no folder to shorten and
    // goes straight to the name.
    if (slash > 0) {
        const QString tail = path.mid(slash);  // the name with its "/"
        const QString folder = metrics.elidedText(path.left(slash), Qt::ElideMiddle, width - metrics.horizontalAdvance(tail));
        // An empty result means that the tail left no room for any of the folder.
        if (!folder.isEmpty()) return folder + tail;
        if (metrics.horizontalAdvance(ellipsis + name) <= width) return ellipsis + name;
    }
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

void TJobListDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.column() == StatusColumn) {
        option->textElideMode = Qt::ElideRight;
        return;
    }
    option->textElideMode = Qt::ElideMiddle;
    if (option->rect.isEmpty()) return;  // measuring, not painting
    // The room the style leaves the text in the cell.
    const QWidget* widget = option->widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    // The text loses this margin on both sides: a 200 pixel rectangle and a metric of 2 leave 200
    // - 2 * 3 = 194 pixels.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const int room = style->subElementRect(QStyle::SE_ItemViewItemText, option, widget).width() - 2 * margin;
    option->text = ElidedPath(option->text, option->fontMetrics, room);
}

// Makes the protected initStyleOption usable on a copy, so that paint and the view get the same
// text and font.
QStyleOptionViewItem TJobListDelegate::CellOption(const QStyleOptionViewItem& view, const QModelIndex& index) const {
    QStyleOptionViewItem cell = view;
    initStyleOption(&cell, index);
    return cell;
}

bool TJobListDelegate::ProgressBarOption(const QStyleOptionViewItem& cell, const QModelIndex& index,
                                         QStyleOptionProgressBar& bar) const {
    const QVariant progress = index.data(ProgressRole);
    // RefreshJobRow stores an invalid QVariant for rows that are not running, which ends here.
    if (index.column() != StatusColumn || !progress.isValid()) return false;
    bar.rect = cell.rect.adjusted(1, 1, -1, -1);
    bar.state = (cell.state & QStyle::State_Enabled) | QStyle::State_Horizontal;
    bar.direction = cell.direction;
    bar.palette = cell.palette;
    bar.fontMetrics = cell.fontMetrics;
    bar.minimum = 0;
    bar.maximum = ProgressSteps;
    // 37.256 percent becomes step 3726 of 10000; values outside 0 to 100 are held at the ends.
    bar.progress = std::clamp(static_cast<int>(std::lround(progress.toDouble() * ProgressSteps / 100)), 0, ProgressSteps);
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    return true;
}

void TJobListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionProgressBar bar;
    if (!ProgressBarOption(option, index, bar)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The cell's background and selection, then the bar over it.
    QStyleOptionViewItem cell = CellOption(option, index);
    // The bar draws the status text itself, so the cell beneath it must not draw it too.
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
    painter->save();
    painter->setFont(cell.font);
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
    painter->restore();
}

// setItemDelegate does not take ownership; the delegate is freed as a child of the view.
TJobListView::TJobListView(QWidget* parent) : QTreeWidget(parent), FDelegate(new TJobListDelegate(this)) {
    setItemDelegate(FDelegate);
    connect(header(), &QHeaderView::sectionResized, this, [this] { ColumnResized(); });
}

void TJobListView::keyPressEvent(QKeyEvent* event) {
    if (KeyDown && KeyDown(event)) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void TJobListView::SetColumnShares(const std::vector<int>& widths, int listWidth) {
    FShares = widths;
    FSharesWidth = listWidth;
    ShareWidth();
}

void TJobListView::ShareWidth() {
    // Resizes can come before any shares are set, and the width is a divisor below.
    if (FShares.empty() || FSharesWidth <= 0) return;
    // setColumnWidth emits sectionResized; without this flag ColumnResized would replace the
    // shares with the rounded widths.
    FSharing = true;
    // Rounded on the running sum, so that the columns together take exactly their share.
    long sum = 0;
    int placed = 0;
    for (size_t i = 0; i < FShares.size(); ++i) {
        sum += FShares[i];
        // Shares 200, 150 and 149 of 528 in a list 600 wide end at 227, 398 and 567, giving widths
        // 227, 171 and 169. Rounded one by one they would add up to 566.
        const int end = static_cast<int>(std::lround(static_cast<double>(sum) * width() / FSharesWidth));
        setColumnWidth(static_cast<int>(i), std::max(end - placed, 1));
        placed = end;
    }
    FSharing = false;
}

void TJobListView::ColumnResized() {
    // A column the user drags sets the proportions from now on.
    if (FSharing || FShares.empty() || width() <= 0) return;
    // All widths are taken together with the list's present width, so sharing again at this width
    // gives the same columns.
    for (size_t i = 0; i < FShares.size(); ++i) FShares[i] = columnWidth(static_cast<int>(i));
    FSharesWidth = width();
}

void TJobListView::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    ShareWidth();
}

void TJobListView::PaintRowNow(QTreeWidgetItem* row) {
    if (!viewport()->isVisible()) return;
    // A row just added may not be laid out yet, and its rectangle is needed next.
    executeDelayedItemsLayout();
    const QRect area = visualItemRect(row);
    if (!area.isEmpty()) viewport()->repaint(area);
}

QStyleOptionViewItem TJobListView::CellOption(QTreeWidgetItem* row, int column) {
    QStyleOptionViewItem view;
    initViewItemOption(&view);
    const QModelIndex index = indexFromItem(row, column);
    // The rectangle must be set before the delegate runs, since it leaves the path uncut when the
    // rectangle is empty.
    view.rect = visualRect(index);
    return FDelegate->CellOption(view, index);
}
