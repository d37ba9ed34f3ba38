// The job list in report view. Enter and Delete go to the window's key
// handler; a running job's status shows as a progress bar with its text
// inside; paths are elided in the middle so that the file name stays in
// sight; the columns share the list's width when it is resized.
#pragma once

#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <functional>
#include <vector>

class QFontMetrics;
class QStyleOptionProgressBar;

inline constexpr int StatusColumn = 2;
// Item data of the status cell while its job runs: the percentage (double).
inline constexpr int ProgressRole = Qt::UserRole + 1;

// The path as it fits into width: whole, else with its file name whole and
// the folder cut in the middle (or only an ellipsis for it), else the name
// cut in the middle.
QString ElidedPath(const QString& path, const QFontMetrics& metrics, int width);

class TJobListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The bar of a running job's status cell; false for every other cell.
    bool ProgressBarOption(const QStyleOptionViewItem& cell, const QModelIndex& index, QStyleOptionProgressBar& bar) const;
    // The cell as it is painted: text, font and elision.
    QStyleOptionViewItem CellOption(const QStyleOptionViewItem& view, const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class TJobListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TJobListView(QWidget* parent);

    std::function<bool(QKeyEvent*)> KeyDown;  // true: consumed

    // Column widths that hold while the list is listWidth wide; other widths
    // share the room in the same proportions.
    void SetColumnShares(const std::vector<int>& widths, int listWidth);
    // Paints the row now instead of at the next pass of the event loop.
    void PaintRowNow(QTreeWidgetItem* row);

    TJobListDelegate* Delegate() const { return FDelegate; }
    QStyleOptionViewItem CellOption(QTreeWidgetItem* row, int column);
    QModelIndex CellIndex(QTreeWidgetItem* row, int column) const { return indexFromItem(row, column); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void ShareWidth();
    void ColumnResized();

    TJobListDelegate* FDelegate;
    std::vector<int> FShares;
    int FSharesWidth = 0;
    bool FSharing = false;
};
