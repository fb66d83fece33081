#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QEvent;
class QPaintEvent;
class QWidget;

// Paints a widget from pixels it painted before, where they are the same.
// The front panel changes ten times a second, and painting it (the readout's
// antialiased segments, the VU bar's rounded gradient chunks, the panel's
// rounded gradient beneath them) was most of the window's CPU time.
//
// The pixels are those of the window's backing store right after the widget
// painted itself, before its children paint, with whatever lies beneath it;
// they are taken only from a paint of the whole widget into the backing
// store, and put back only where the backing store is being painted. Three
// kinds:
// - Whole: the widget's look depends on nothing but its geometry, style,
//   palette and font and those of the widgets it lies on. Its pixels are
//   kept once, and the widget is made opaque so that nothing beneath it is
//   painted any more; it paints them into a grab as well (Qt paints nothing
//   beneath it there either), so a grab of that widget alone shows what lay
//   beneath it on the screen.
// - Keyed: Key() names everything else its look depends on; the pixels of
//   the last Capacity keys are kept.
// - Fill: a widget that fills from the left as Value() grows, a horizontal
//   progress bar's chunks; Key() names everything else. The pixels of the
//   lowest and the highest value painted are kept, and for each value
//   painted between them the column left of which it looks as the highest
//   and from which on as the lowest, where there is such a column: found by
//   comparing, so that every look put back is one painted before, pixel for
//   pixel.
//
// Every change of geometry, style, palette, font, enabled or active state of
// the widget or of a widget it lies on drops what was kept; so does a change
// of the backing store's format or pixel ratio. Nothing is kept while a
// sibling overlaps the widget or one it lies on.
//
// GUI thread only. Installs itself as an event filter on the widget and on
// the widgets it lies on. Its owner destroys it before the widget, which it
// then leaves as it found it.
class CPaintCache : public QObject
{
public:
    using KeyFunction = std::function<QString()>;
    using ValueFunction = std::function<int()>;

    // Whole.
    explicit CPaintCache(QWidget *pWidget);
    // Keyed; an empty key is one not to keep or use. Capacity at least 1.
    CPaintCache(QWidget *pWidget, KeyFunction Key, int Capacity);
    // Fill.
    CPaintCache(QWidget *pWidget, KeyFunction Key, ValueFunction Value);
    ~CPaintCache() override;

    CPaintCache(const CPaintCache &) = delete;
    CPaintCache &operator=(const CPaintCache &) = delete;

    // Drops what was kept; the widget is painted afresh.
    void Invalidate();
    // To be called whenever the key or value may have changed (connected to
    // the widget's change signal): a widget that skips its repaint when it
    // thinks it shows its state already (QProgressBar does, by the value it
    // painted last) is painted when the screen shows another state.
    void Refresh();
    // How many looks could be put back now.
    int KnownCount() const;

protected:
    bool eventFilter(QObject *pWatched, QEvent *pEvent) override;

private:
    enum class Kind { Whole, Keyed, Fill };
    struct Kept
    {
        QString key;
        int value = 0;
        QImage pixels; // device pixels, with the device's pixel ratio
    };
    // Where the widget lies in the backing store during its paint.
    struct Target
    {
        QImage *pImage = nullptr;
        QRect rect; // device pixels
    };

    CPaintCache(QWidget *pWidget, Kind Type, KeyFunction Key, ValueFunction Value, int Capacity);

    bool Paint(QPaintEvent *pEvent);
    bool PaintKeyed(QPaintEvent *pEvent, const Target &Where);
    bool PaintFill(QPaintEvent *pEvent, const Target &Where);
    // Learns the look of Value just painted.
    void LearnFill(int Value, const Target &Where);
    // The column from which Pixels looks as Low and left of which as High;
    // -1 when there is none.
    static int SplitColumn(const QImage &Pixels, const QImage &High, const QImage &Low);
    // The state shown, for Refresh.
    QString StateKey() const;

    // The backing store's image and the widget's rectangle in it, when the
    // widget paints into it now; pImage null otherwise.
    Target FindTarget() const;
    // Whether the pixels could be kept from this paint.
    bool MayKeep(const QPaintEvent *pEvent, const Target &Where) const;
    // Whether the paint is of the whole widget.
    bool Covers(const QPaintEvent *pEvent) const;
    // Whether kept pixels still fit the backing store.
    bool Fits(const Target &Where) const;
    static bool Fits(const QImage &Pixels, const Target &Where);
    // The widget's pixels now, into Reuse's buffer where it fits.
    static QImage Take(const Target &Where, QImage Reuse);
    void PaintWidget(QPaintEvent *pEvent);
    // Puts kept pixels back within the region to paint: into the backing
    // store where it can, else with a painter on the widget.
    void CopyKept(const QImage &Pixels, const QPaintEvent *pEvent, const Target &Where);
    // Puts them straight into the backing store: High's left of Split,
    // Low's from it on (no High: Low's alone). False, with nothing painted,
    // where the backing store cannot take them.
    bool CopyInto(const Target &Where, const QPaintEvent *pEvent, const QImage &Low, const QImage *pHigh = nullptr,
                  int Split = 0);
    void WatchAncestors();
    void SetOpaque(bool bOpaque);

    QPointer<QWidget> m_pWidget;
    Kind m_Type;
    KeyFunction m_Key;
    ValueFunction m_Value;
    int m_Capacity = 1;
    QList<Kept> m_Kept;        // Whole, Keyed: most recent first; Fill: the lowest, then the highest
    QHash<int, int> m_Splits;  // Fill: value -> device column
    QString m_FillKey;         // Fill: the key the kept looks are of
    QString m_ShownKey;        // of the last paint into the backing store; empty: unknown
    QList<QPointer<QWidget>> m_Watched;
    bool m_bPainting = false;  // the widget's own paint, passed through
    bool m_bMadeOpaque = false;
};
