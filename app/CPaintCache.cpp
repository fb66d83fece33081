/*
 * Intercepts the widget's paint events through an event filter and either copies earlier pixels
 * straight into the window's backing-store image or lets the widget paint and then copies its
 * fresh pixels out. Paint first asks FindTarget whether the widget draws into a 32-bit
 * backing-store image at a whole pixel ratio. It then branches on the kind: Whole copies its
 * single image, Keyed looks the key up in a most-recent-first list, and Fill uses the lowest look,
 * the highest look or a split of the two. The same filter, installed on every ancestor up to the
 * window, drops everything through Invalidate on any look-changing event.
 */
#include "CPaintCache.h"

#include <QBackingStore>
#include <QChildEvent>
#include <QEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTransform>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Kept pixels are 32-bit, as the backing stores of every Qt platform here.
constexpr int PixelBytes = 4;

// Events after which a widget may look different, on it or on a widget it
// lies on.
bool ChangesLook(const QEvent *pEvent)
{
    // The filter sees these for the widget and for each ancestor, so a change on a widget beneath,
    // such as a panel restyled, drops the pixels kept for a widget on it.
    switch (pEvent->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::EnabledChange:
    case QEvent::ActivationChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::ContentsRectChange:
    case QEvent::ParentChange:
    case QEvent::ZOrderChange:
    case QEvent::ScreenChangeInternal:
    case QEvent::ThemeChange:
        return true;
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
        // Only widget children count; adding or removing a plain QObject child changes nothing on
        // screen.
        return static_cast<const QChildEvent *>(pEvent)->child()->isWidgetType();
    default:
        return false;
    }
}

// Whether a visible sibling overlaps the widget or a widget it lies on.
bool IsOverlapped(const QWidget *pWidget)
{
    // Walks from the widget up to, but not including, its window, comparing each level with its
    // own siblings. A non-window widget always has a parent widget, so parentWidget() is not null
    // inside the loop.
    for (const QWidget *p = pWidget; p && !p->isWindow(); p = p->parentWidget()) {
        for (const QObject *pSibling : p->parentWidget()->children()) {
            const QWidget *pOther = pSibling->isWidgetType() ? static_cast<const QWidget *>(pSibling) : nullptr;
            // Child windows are skipped because they do not draw into this window's backing store.
            if (pOther && pOther != p && !pOther->isWindow() && pOther->isVisible()
                && pOther->geometry().intersects(p->geometry()))
                return true;
        }
    }
    return false;
}

// Whether A and B, of one size, are the same in columns From to To - 1.
bool SameColumns(const QImage &A, const QImage &B, int From, int To)
{
    // An empty range counts as equal. LearnFill relies on this when no split is known: MinSplit is
    // then the width and MaxSplit 0, so both of its checks pass.
    if (To <= From)
        return true;
    for (int y = 0; y < A.height(); ++y) {
        // Rows are compared one scan line at a time because bytesPerLine may exceed width times 4.
        if (std::memcmp(A.constScanLine(y) + From * PixelBytes, B.constScanLine(y) + From * PixelBytes,
                        std::size_t(To - From) * PixelBytes)
            != 0)
            return false;
    }
    return true;
}

} // namespace

// Whole keeps one look only, so its capacity is 1 and it uses no key or value function.
CPaintCache::CPaintCache(QWidget *pWidget) : CPaintCache(pWidget, Kind::Whole, nullptr, nullptr, 1) {}

CPaintCache::CPaintCache(QWidget *pWidget, KeyFunction Key, int Capacity)
    : CPaintCache(pWidget, Kind::Keyed, std::move(Key), nullptr, Capacity)
{
}

// Fill holds two images, the lowest and the highest. m_Capacity is read only by PaintKeyed.
CPaintCache::CPaintCache(QWidget *pWidget, KeyFunction Key, ValueFunction Value)
    : CPaintCache(pWidget, Kind::Fill, std::move(Key), std::move(Value), 2)
{
}

CPaintCache::CPaintCache(QWidget *pWidget, Kind Type, KeyFunction Key, ValueFunction Value, int Capacity)
    : m_pWidget(pWidget), m_Type(Type), m_Key(std::move(Key)), m_Value(std::move(Value)),
      m_Capacity(qMax(1, Capacity))
{
    // Installs the filter on the widget and each ancestor; paints that come before this are not
    // intercepted.
    WatchAncestors();
}

CPaintCache::~CPaintCache()
{
    // Gives back WA_OpaquePaintEvent only if this cache set it. A widget already destroyed reads
    // as null through the QPointer and is skipped.
    SetOpaque(false);
}

void CPaintCache::Invalidate()
{
    // With nothing kept and no opaqueness to undo, it returns early, so look-changing events do
    // not schedule needless repaints. m_Splits is only filled while m_Kept is non-empty.
    if (m_Kept.isEmpty() && !m_bMadeOpaque)
        return;
    m_Kept.clear();
    m_Splits.clear();
    m_FillKey.clear();
    // Opaqueness goes before the repaint, so what lies beneath is painted again now that the
    // pixels that stood for it are gone.
    SetOpaque(false);
    if (m_pWidget)
        m_pWidget->update();
}

void CPaintCache::Refresh()
{
    // A state differing from the one last put on screen forces a repaint, even when the widget
    // would skip it. An empty m_ShownKey never matches a non-empty state.
    if (m_Type != Kind::Whole && m_pWidget && StateKey() != m_ShownKey)
        m_pWidget->update();
}

int CPaintCache::KnownCount() const
{
    // For Fill this is the kept ends plus each split; for example, two images and three splits
    // give 5.
    return int(m_Kept.size() + m_Splits.size());
}

bool CPaintCache::eventFilter(QObject *pWatched, QEvent *pEvent)
{
    // Returning true consumes the event, so the widget paints only when PaintWidget hands it on.
    // m_bPainting lets paints arriving during that call go straight to the widget.
    if (pWatched == m_pWidget && pEvent->type() == QEvent::Paint && !m_bPainting)
        return Paint(static_cast<QPaintEvent *>(pEvent));
    if (ChangesLook(pEvent)) {
        Invalidate();
        // A new parent means a new ancestor chain, so the filters are moved to it after the kept
        // pixels are dropped.
        if (pEvent->type() == QEvent::ParentChange)
            WatchAncestors();
    }
    return false;
}

bool CPaintCache::Paint(QPaintEvent *pEvent)
{
    const Target Where = FindTarget();
    if (Where.pImage && !m_Kept.isEmpty() && !Fits(Where)) {
        // The backing store changed: this once the old pixels, scaled, as
        // nothing beneath an opaque widget was painted; then afresh.
        if (m_bMadeOpaque)
            CopyKept(m_Kept.first().pixels, pEvent, Target());
        else
            PaintWidget(pEvent);
        // Invalidate comes after this paint. It clears opaqueness and calls update(), so the next
        // paint starts afresh and may keep new pixels.
        Invalidate();
        return true;
    }

    switch (m_Type) {
    case Kind::Whole:
        // Opaque once kept: nothing beneath it is painted, the kept pixels
        // hold that too. Also into a grab.
        if (!m_Kept.isEmpty()) {
            // In a grab Where has no image, and CopyKept then draws the pixels with a painter.
            CopyKept(m_Kept.first().pixels, pEvent, Where);
            return true;
        }
        PaintWidget(pEvent);
        // Keeps only from a full, unoverlapped paint into the backing store; otherwise the widget
        // paints again next time.
        if (MayKeep(pEvent, Where)) {
            m_Kept.append(Kept{QString(), 0, Take(Where, QImage())});
            // Opaqueness is set only once the pixels also hold what lay beneath, so later paints
            // can skip the drawing under it.
            SetOpaque(true);
        }
        return true;
    case Kind::Keyed:
        return PaintKeyed(pEvent, Where);
    case Kind::Fill:
        return PaintFill(pEvent, Where);
    }
    // Reached only for a Kind outside the three; the event then goes on to the widget.
    return false;
}

bool CPaintCache::PaintKeyed(QPaintEvent *pEvent, const Target &Where)
{
    // A grab of the widget alone paints it as it comes.
    const QString Key = Where.pImage ? m_Key() : QString();
    // A partial paint leaves the shown key empty, meaning unknown, so the next Refresh with a
    // non-empty state asks for a repaint.
    if (Where.pImage)
        m_ShownKey = Covers(pEvent) ? Key : QString();
    if (!Key.isEmpty()) {
        // Scans at most Capacity entries. A hit moves to the front, so the list stays most recent
        // first and the last entry is the one evicted.
        for (int i = 0; i < m_Kept.size(); ++i) {
            if (m_Kept.at(i).key == Key) {
                m_Kept.move(i, 0);
                CopyKept(m_Kept.first().pixels, pEvent, Where);
                return true;
            }
        }
    }
    PaintWidget(pEvent);
    if (Key.isEmpty() || !MayKeep(pEvent, Where))
        return true;
    // When the list is full, the oldest entry's buffer is handed to Take for reuse. For example,
    // with Capacity 4 and 4 kept, the 4th is taken and the new look prepended, leaving 4.
    QImage Reuse;
    if (m_Kept.size() >= m_Capacity)
        Reuse = m_Kept.takeLast().pixels;
    m_Kept.prepend(Kept{Key, 0, Take(Where, std::move(Reuse))});
    return true;
}

bool CPaintCache::PaintFill(QPaintEvent *pEvent, const Target &Where)
{
    // Without a backing-store image nothing can be learned or put back, so the widget simply
    // paints.
    if (!Where.pImage) {
        PaintWidget(pEvent);
        return true;
    }
    const QString Key = m_Key();
    const int Value = m_Value();
    m_ShownKey = Covers(pEvent) ? StateKey() : QString();
    // A new key makes every learned look and split stale, since those were painted under other
    // settings.
    if (Key != m_FillKey) {
        m_Kept.clear();
        m_Splits.clear();
        m_FillKey = Key;
    }
    if (!m_Kept.isEmpty()) {
        const Kept &Low = m_Kept.first();
        const Kept &High = m_Kept.last();
        // With one look kept, Low and High are the same entry.
        if (Value == Low.value || Value == High.value) {
            CopyKept(Value == Low.value ? Low.pixels : High.pixels, pEvent, Where);
            return true;
        }
        // A split look only straight into the backing store; otherwise the
        // widget paints itself.
        const auto Split = m_Splits.constFind(Value);
        // The check is strict because a value at either end was already served by copying that
        // kept image whole.
        if (Split != m_Splits.constEnd() && Low.value < Value && Value < High.value
            && CopyInto(Where, pEvent, Low.pixels, &High.pixels, *Split))
            return true;
    }
    PaintWidget(pEvent);
    // An empty key means neither keeping nor learning.
    if (!Key.isEmpty() && MayKeep(pEvent, Where))
        LearnFill(Value, Where);
    return true;
}

void CPaintCache::LearnFill(int Value, const Target &Where)
{
    // Always a new buffer, because the old lowest and highest are still read below.
    QImage Pixels = Take(Where, QImage());
    if (m_Kept.isEmpty()) {
        // The first look learned is both the lowest and the highest.
        m_Kept.append(Kept{QString(), Value, Pixels});
        return;
    }
    const Kept Low = m_Kept.first();
    const Kept High = m_Kept.last();
    // Starts from opposite ends, so with no splits MinSplit is the width and MaxSplit is 0, giving
    // SameColumns empty ranges.
    int MinSplit = Pixels.width();
    int MaxSplit = 0;
    for (const int Column : qAsConst(m_Splits)) {
        MinSplit = std::min(MinSplit, Column);
        MaxSplit = std::max(MaxSplit, Column);
    }
    if (Value < Low.value) {
        // The looks learned so far are the lowest's from their column on.
        if (!SameColumns(Pixels, Low.pixels, MinSplit, Pixels.width()))
            m_Splits.clear();
        if (m_Kept.size() > 1) {
            // The old lowest now lies between the new lowest and the highest, so its split is
            // found against those two before its image is replaced.
            const int Split = SplitColumn(Low.pixels, High.pixels, Pixels);
            if (Split >= 0)
                m_Splits.insert(Low.value, Split);
            m_Kept.first() = Kept{QString(), Value, Pixels};
        } else {
            // With one kept, the new look is simply prepended and the two become lowest and
            // highest.
            m_Kept.prepend(Kept{QString(), Value, Pixels});
        }
    } else if (Value > High.value) {
        // ... and the highest's left of it.
        if (!SameColumns(Pixels, High.pixels, 0, MaxSplit))
            m_Splits.clear();
        if (m_Kept.size() > 1) {
            // The mirror case: the old highest becomes a middle value, split against the new
            // highest and the lowest.
            const int Split = SplitColumn(High.pixels, Pixels, Low.pixels);
            if (Split >= 0)
                m_Splits.insert(High.value, Split);
            m_Kept.last() = Kept{QString(), Value, Pixels};
        } else {
            m_Kept.append(Kept{QString(), Value, Pixels});
        }
    } else {
        // A value strictly between the kept two only adds or overwrites its split; both images
        // stay.
        const int Split = SplitColumn(Pixels, High.pixels, Low.pixels);
        if (Split >= 0)
            m_Splits.insert(Value, Split);
    }
}

int CPaintCache::SplitColumn(const QImage &Pixels, const QImage &High, const QImage &Low)
{
    // Pixels must be High's in every column left of the split and Low's in
    // every column from it on: the split lies right of the last column that
    // differs from Low and not right of the first that differs from High.
    const int Width = Pixels.width();
    // -1 and Width mean no differing column has been seen yet, that is, Pixels equals Low, or
    // High, everywhere scanned so far.
    int LastFromLow = -1;
    int FirstFromHigh = Width;
    for (int y = 0; y < Pixels.height(); ++y) {
        const auto *pPixels = reinterpret_cast<const quint32 *>(Pixels.constScanLine(y));
        const auto *pHigh = reinterpret_cast<const quint32 *>(High.constScanLine(y));
        const auto *pLow = reinterpret_cast<const quint32 *>(Low.constScanLine(y));
        // Each row searches only right of the LastFromLow found so far, and the next loop only
        // left of FirstFromHigh, so the scans shrink as rows go on.
        for (int x = Width - 1; x > LastFromLow; --x) {
            if (pPixels[x] != pLow[x]) {
                LastFromLow = x;
                break;
            }
        }
        for (int x = 0; x < FirstFromHigh; ++x) {
            if (pPixels[x] != pHigh[x]) {
                FirstFromHigh = x;
                break;
            }
        }
    }
    // For example, at width 10, if the last column differing from Low is 3 and the first differing
    // from High is 6, the split is 4. If those were 6 and 3 instead, no single column fits and -1
    // is returned.
    return LastFromLow + 1 <= FirstFromHigh ? LastFromLow + 1 : -1;
}

QString CPaintCache::StateKey() const
{
    // Fill joins key and value with a newline, so a value change alone is a new state; for
    // example, key K with value 12 gives K, a newline, then 12.
    if (m_Type == Kind::Fill)
        return m_Key() + QLatin1Char('\n') + QString::number(m_Value());
    return m_Type == Kind::Keyed ? m_Key() : QString();
}

CPaintCache::Target CPaintCache::FindTarget() const
{
    Target Where;
    QBackingStore *pStore = m_pWidget->window()->backingStore();
    // Called only inside a paint event, where a painter on the widget draws into the device Qt
    // redirects it to; that device is compared with the backing store's.
    QPainter Probe(m_pWidget);
    QPaintEngine *pEngine = Probe.paintEngine();
    QPaintDevice *pDevice = pEngine ? pEngine->paintDevice() : nullptr;
    if (!pStore || !pDevice || pDevice != pStore->paintDevice() || pDevice->devType() != QInternal::Image)
        return Where;
    auto *pImage = static_cast<QImage *>(pDevice);
    // Device pixels are the widget's own, shifted and scaled by a whole
    // pixel ratio; anything else is painted as it comes.
    const qreal Ratio = pDevice->devicePixelRatio();
    const QTransform Transform = Probe.deviceTransform();
    // A fractional ratio such as 1.5, or any rotation or shear, is refused, because device pixels
    // would not map one whole block per logical pixel.
    if (pImage->depth() != PixelBytes * 8 || Transform.type() > QTransform::TxScale || Ratio != std::round(Ratio)
        || Transform.m11() != Ratio || Transform.m22() != Ratio)
        return Where;
    // For example, at ratio 2 a 100x20 widget whose device transform moves it to (20,40) maps to
    // the device rectangle (20,40,200,40).
    const QRectF Mapped = Transform.mapRect(QRectF(m_pWidget->rect()));
    const QRect Rect = Mapped.toRect();
    // The rectangle must be whole pixels inside the image, so Take and CopyInto can address its
    // rows directly.
    if (QRectF(Rect) != Mapped || !pImage->rect().contains(Rect))
        return Where;
    Where.pImage = pImage;
    Where.rect = Rect;
    return Where;
}

bool CPaintCache::MayKeep(const QPaintEvent *pEvent, const Target &Where) const
{
    // An overlapping sibling's pixels would be caught in the taken image, so nothing is kept while
    // one overlaps.
    return Where.pImage && Covers(pEvent) && !IsOverlapped(m_pWidget);
}

bool CPaintCache::Covers(const QPaintEvent *pEvent) const
{
    // For example, a 100x20 widget with a paint region of only its left 50 columns leaves a
    // remainder, so the result is false.
    return QRegion(m_pWidget->rect()).subtracted(pEvent->region()).isEmpty();
}

bool CPaintCache::Fits(const Target &Where) const
{
    return Fits(m_Kept.first().pixels, Where);
}

bool CPaintCache::Fits(const QImage &Pixels, const Target &Where)
{
    // The ratio matters too: the same device size at another ratio is another logical size.
    return Pixels.format() == Where.pImage->format() && Pixels.size() == Where.rect.size()
           && Pixels.devicePixelRatio() == Where.pImage->devicePixelRatio();
}

QImage CPaintCache::Take(const Target &Where, QImage Reuse)
{
    // A shared Reuse image must not be written, so a new one is made unless Reuse is the sole
    // holder and matches in size and format.
    if (Reuse.size() != Where.rect.size() || Reuse.format() != Where.pImage->format() || !Reuse.isDetached())
        Reuse = QImage(Where.rect.size(), Where.pImage->format());
    // The widget's first byte in the backing store is its top row times the stride plus its left
    // column times 4.
    const uchar *pFrom = Where.pImage->constBits() + std::size_t(Where.rect.top()) * Where.pImage->bytesPerLine()
                         + std::size_t(Where.rect.left()) * PixelBytes;
    uchar *pTo = Reuse.bits();
    for (int y = 0; y < Reuse.height(); ++y) {
        std::memcpy(pTo, pFrom, std::size_t(Reuse.width()) * PixelBytes);
        pFrom += Where.pImage->bytesPerLine();
        pTo += Reuse.bytesPerLine();
    }
    // The pixels carry the device's ratio, so Fits and a painter-drawn copy treat them at the
    // right logical size.
    Reuse.setDevicePixelRatio(Where.pImage->devicePixelRatio());
    return Reuse;
}

void CPaintCache::PaintWidget(QPaintEvent *pEvent)
{
    m_bPainting = true;
    // event() is called directly instead of being sent, so the filter is not consulted again; the
    // cast reaches the public QObject virtual.
    static_cast<QObject *>(m_pWidget)->event(pEvent);
    m_bPainting = false;
}

void CPaintCache::CopyKept(const QImage &Pixels, const QPaintEvent *pEvent, const Target &Where)
{
    if (CopyInto(Where, pEvent, Pixels))
        return;
    QPainter Painter(m_pWidget);
    // Source mode replaces pixels, alpha included, instead of blending them onto what is already
    // there.
    Painter.setCompositionMode(QPainter::CompositionMode_Source);
    Painter.drawImage(QPointF(0, 0), Pixels);
}

bool CPaintCache::CopyInto(const Target &Where, const QPaintEvent *pEvent, const QImage &Low, const QImage *pHigh,
                           int Split)
{
    // Row by row: a painter would hand an image this size to Qt's thread
    // pool in bands, waking its threads for a copy.
    if (Where.pImage && Where.pImage->isDetached() && Fits(Low, Where) && (!pHigh || Fits(*pHigh, Where))) {
        const int Ratio = int(Where.pImage->devicePixelRatio());
        uchar *pBits = Where.pImage->bits();
        const qsizetype Stride = Where.pImage->bytesPerLine();
        // Each rectangle of the paint region, clipped to the widget, is scaled by the whole ratio;
        // for example, (5,0,10,20) at ratio 2 becomes (10,0,20,40).
        for (const QRect &Logical : pEvent->region() & m_pWidget->rect()) {
            const QRect Device(Logical.topLeft() * Ratio, Logical.size() * Ratio);
            // Columns [Left, Middle) from High, [Middle, Right) from Low.
            const int Left = Device.left();
            const int Right = Device.right() + 1;
            // The split is clamped into this rectangle's columns. With Left 10 and Right 30, Split
            // 50 gives Middle 30 (all from High) and Split 0 gives Middle 10 (all from Low).
            const int Middle = pHigh ? std::clamp(Split, Left, Right) : Left;
            for (int y = Device.top(); y <= Device.bottom(); ++y) {
                // Row y indexes the kept image directly and the backing store offset by the
                // widget's rectangle.
                uchar *pRow = pBits + (Where.rect.top() + y) * Stride + std::size_t(Where.rect.left()) * PixelBytes;
                if (Middle > Left)
                    std::memcpy(pRow + Left * PixelBytes, pHigh->constScanLine(y) + Left * PixelBytes,
                                std::size_t(Middle - Left) * PixelBytes);
                if (Right > Middle)
                    std::memcpy(pRow + Middle * PixelBytes, Low.constScanLine(y) + Middle * PixelBytes,
                                std::size_t(Right - Middle) * PixelBytes);
            }
        }
        return true;
    }
    return false;
}

void CPaintCache::WatchAncestors()
{
    // Filters on the former chain come off first; QPointer skips ancestors already destroyed.
    for (const QPointer<QWidget> &pWatched : qAsConst(m_Watched)) {
        if (pWatched)
            pWatched->removeEventFilter(this);
    }
    m_Watched.clear();
    // Stops after the window itself, which is included.
    for (QWidget *p = m_pWidget; p; p = p->isWindow() ? nullptr : p->parentWidget()) {
        p->installEventFilter(this);
        m_Watched << p;
    }
}

void CPaintCache::SetOpaque(bool bOpaque)
{
    // A widget already gone, or a repeat of the current state, does nothing.
    if (!m_pWidget || bOpaque == m_bMadeOpaque)
        return;
    // Only an opaqueness of its own making is taken back.
    if (bOpaque && m_pWidget->testAttribute(Qt::WA_OpaquePaintEvent))
        return;
    m_pWidget->setAttribute(Qt::WA_OpaquePaintEvent, bOpaque);
    m_bMadeOpaque = bOpaque;
}
