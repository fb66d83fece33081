// CPaintCache: a panel like the front panel (a rounded gradient frame with
// a styled progress bar and a label on it) shown twice, once with the caches
// and once without, taken through the same states; what the user sees (the
// backing store, as the offscreen screen grabs it) must be the same in
// every state. Also that kept pixels are used at all, and what grabs show.

#include "CPaintCache.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPaintEvent>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

const char PanelSheet[] =
    "QFrame#panel { border: 3px solid grey; border-radius: 10px;"
    " background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgb(72, 72, 72), stop:1 black); }"
    "QProgressBar { border: 3px solid grey; border-radius: 10px; background-color: black; }"
    "QProgressBar::chunk { border-radius: 6px; width: 12px; margin: 2px;"
    " background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 Darkorange , stop:1 yellow); }"
    "QLabel { color: yellow; font: bold 20pt; }";
const char OtherPanelSheet[] = "QFrame#panel { border: 3px solid red; border-radius: 4px; background-color: navy; }";
constexpr int BarMaximum = 37;
constexpr int BarKeys = 3;

// A progress bar that counts the paints it does itself.
class CountingBar : public QProgressBar
{
public:
    using QProgressBar::QProgressBar;
    int Paints() const { return m_Paints; }

protected:
    void paintEvent(QPaintEvent *pEvent) override
    {
        ++m_Paints;
        QProgressBar::paintEvent(pEvent);
    }

private:
    int m_Paints = 0;
};

QString BarRangeKey(const QProgressBar *pBar)
{
    return QStringLiteral("%1 %2").arg(pBar->minimum()).arg(pBar->maximum());
}

QString BarKey(const QProgressBar *pBar)
{
    return BarRangeKey(pBar) + QStringLiteral(" %1").arg(pBar->value());
}

// How the bar is kept.
enum class BarKept { Nothing, Keyed, Fill };

// A window with a panel, a bar and a label on it; the panel kept whole and
// the bar as given, or nothing kept.
struct Panel
{
    explicit Panel(BarKept Kind)
    {
        window.setStyleSheet(QLatin1String(PanelSheet));
        auto *pLayout = new QVBoxLayout(&window);
        frame = new QFrame(&window);
        frame->setObjectName(QStringLiteral("panel"));
        frame->setFixedSize(640, 160);
        auto *pInner = new QVBoxLayout(frame);
        bar = new CountingBar(frame);
        bar->setRange(0, BarMaximum);
        bar->setFormat(QString());
        bar->setValue(0);
        // As wide as the window's VU bar: QProgressBar repaints a change of one
        // step only when a step is about a chunk wide.
        bar->setFixedWidth(600);
        label = new QLabel(QStringLiteral("dB(A)"), frame);
        pInner->addWidget(label);
        pInner->addWidget(bar);
        pLayout->addWidget(frame);
        if (Kind != BarKept::Nothing) {
            frameCache = std::make_unique<CPaintCache>(frame);
            CountingBar *pBar = bar;
            if (Kind == BarKept::Keyed)
                barCache = std::make_unique<CPaintCache>(pBar, [pBar] { return BarKey(pBar); }, BarKeys);
            else
                barCache = std::make_unique<CPaintCache>(pBar, [pBar] { return BarRangeKey(pBar); },
                                                         [pBar] { return pBar->value(); });
            QObject::connect(bar, &QProgressBar::valueChanged, barCache.get(), &CPaintCache::Refresh);
        }
        window.resize(680, 200);
        window.show();
    }
    ~Panel()
    {
        barCache.reset();
        frameCache.reset();
    }

    QWidget window;
    QFrame *frame = nullptr;
    CountingBar *bar = nullptr;
    QLabel *label = nullptr;
    std::unique_ptr<CPaintCache> frameCache;
    std::unique_ptr<CPaintCache> barCache;
};

// Every paint asked for done.
void Settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// What the window's backing store holds: what the user sees.
QImage Shown(QWidget &Window)
{
    Settle();
    return Window.screen()->grabWindow(Window.winId()).toImage();
}

} // namespace

class TestPaintCache : public QObject
{
    Q_OBJECT

private slots:
    void looksTheSame_data();
    void looksTheSame();
    void keptPixelsAreUsed();
    void fillLearnsTheValuesBetween();
    void frameOpaqueOnlyWhileKept();
    void grabOfWidgetAlone();
};

void TestPaintCache::looksTheSame_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("steps");

    // A step: "v N" sets the bar, "t TEXT" the label, "s" the other panel
    // sheet, "p" another window palette, "r" resizes the panel, "m" another
    // range for the bar, "i" has it fill from the right (while it is empty).
    const QList<QPair<const char *, QStringList>> Rows = {
        {"first paint", {}},
        {"bar moves", {"v 5", "v 6", "v 20"}},
        {"bar back to a kept value", {"v 5", "v 6", "v 5", "v 6"}},
        {"more values than kept", {"v 1", "v 2", "v 3", "v 4", "v 5", "v 1", "v 4"}},
        {"bar full and empty", {"v 37", "v 0", "v 37"}},
        {"values between, then new extremes", {"v 10", "v 30", "v 20", "v 15", "v 5", "v 20", "v 35", "v 15", "v 20"}},
        {"every value up and down", {"v 1", "v 2", "v 3", "v 4", "v 5", "v 6", "v 5", "v 4", "v 3", "v 2", "v 1"}},
        {"label over the kept panel", {"v 5", "t dB(C)", "v 6", "t dB(?)", "v 5"}},
        {"panel sheet changed", {"v 5", "v 6", "s", "v 5", "v 6"}},
        {"palette changed", {"v 8", "p", "v 8", "v 9"}},
        {"panel resized", {"v 8", "r", "v 8", "v 12"}},
        {"range changed", {"v 8", "v 12", "m", "v 8", "v 12", "v 10"}},
        // No fill from the left: no value between is copied.
        {"filling from the right", {"i", "v 10", "v 30", "v 20", "v 10", "v 20", "v 30"}},
    };
    for (const auto &Row : Rows) {
        QTest::addRow("%s, keyed", Row.first) << int(BarKept::Keyed) << Row.second;
        QTest::addRow("%s, fill", Row.first) << int(BarKept::Fill) << Row.second;
    }
}

void TestPaintCache::looksTheSame()
{
    QFETCH(int, kind);
    QFETCH(QStringList, steps);
    Panel Cached{BarKept(kind)};
    Panel Plain(BarKept::Nothing);
    QVERIFY(QTest::qWaitForWindowExposed(&Cached.window));
    QVERIFY(QTest::qWaitForWindowExposed(&Plain.window));
    QCOMPARE(Shown(Cached.window), Shown(Plain.window));

    for (const QString &Step : steps) {
        const QString Argument = Step.mid(2);
        for (Panel *p : {&Cached, &Plain}) {
            switch (Step.at(0).toLatin1()) {
            case 'v':
                p->bar->setValue(Argument.toInt());
                break;
            case 't':
                p->label->setText(Argument);
                break;
            case 's':
                p->frame->setStyleSheet(QLatin1String(OtherPanelSheet));
                break;
            case 'p': {
                QPalette Palette = p->window.palette();
                Palette.setColor(QPalette::Window, Qt::darkCyan);
                p->window.setPalette(Palette);
                break;
            }
            case 'r':
                p->frame->setFixedSize(620, 150);
                break;
            case 'm':
                p->bar->setRange(0, 20);
                break;
            case 'i':
                p->bar->setInvertedAppearance(true);
                break;
            default:
                QFAIL(qPrintable(Step));
            }
        }
        QVERIFY2(Shown(Cached.window) == Shown(Plain.window), qPrintable(Step));
    }
}

// A value shown before is copied, not painted again; one never shown, or
// pushed out by newer ones, is painted.
void TestPaintCache::keptPixelsAreUsed()
{
    Panel Cached(BarKept::Keyed);
    QVERIFY(QTest::qWaitForWindowExposed(&Cached.window));
    Settle();
    QCOMPARE(Cached.barCache->KnownCount(), 1);
    QCOMPARE(Cached.frameCache->KnownCount(), 1);

    const int Before = Cached.bar->Paints();
    Cached.bar->setValue(7);
    Settle();
    QCOMPARE(Cached.bar->Paints(), Before + 1);
    Cached.bar->setValue(0);
    Settle();
    QCOMPARE(Cached.bar->Paints(), Before + 1);
    QCOMPARE(Cached.barCache->KnownCount(), 2);

    for (int Value = 1; Value <= BarKeys; ++Value)
        Cached.bar->setValue(Value);
    Settle();
    QCOMPARE(Cached.barCache->KnownCount(), BarKeys);
    const int Painted = Cached.bar->Paints();
    Cached.bar->setValue(7); // pushed out
    Settle();
    QCOMPARE(Cached.bar->Paints(), Painted + 1);
}

// Kept as a fill, the lowest and the highest value painted are copied, and
// so is every value painted between them; a value never painted is painted.
void TestPaintCache::fillLearnsTheValuesBetween()
{
    Panel Cached(BarKept::Fill);
    QVERIFY(QTest::qWaitForWindowExposed(&Cached.window));
    Settle();
    const auto PaintsFor = [&](int Value) {
        const int Before = Cached.bar->Paints();
        Cached.bar->setValue(Value);
        Settle();
        return Cached.bar->Paints() - Before;
    };
    QCOMPARE(PaintsFor(37), 1);
    QCOMPARE(PaintsFor(0), 0);
    QCOMPARE(PaintsFor(10), 1);
    QCOMPARE(PaintsFor(20), 1);
    QCOMPARE(Cached.barCache->KnownCount(), 4);
    QCOMPARE(PaintsFor(10), 0);
    QCOMPARE(PaintsFor(37), 0);
    QCOMPARE(PaintsFor(20), 0);
    QCOMPARE(PaintsFor(15), 1);
    QCOMPARE(PaintsFor(15), 0);
}

// The panel is opaque while its pixels are kept, and only then: a change of
// its look drops them, and a cache that goes leaves it as it was.
void TestPaintCache::frameOpaqueOnlyWhileKept()
{
    Panel Cached(BarKept::Fill);
    QVERIFY(QTest::qWaitForWindowExposed(&Cached.window));
    Settle();
    QVERIFY(Cached.frame->testAttribute(Qt::WA_OpaquePaintEvent));
    QVERIFY(!Cached.bar->testAttribute(Qt::WA_OpaquePaintEvent));

    Cached.frame->setStyleSheet(QLatin1String(OtherPanelSheet));
    QCOMPARE(Cached.frameCache->KnownCount(), 0);
    QVERIFY(!Cached.frame->testAttribute(Qt::WA_OpaquePaintEvent));
    Settle();
    QVERIFY(Cached.frame->testAttribute(Qt::WA_OpaquePaintEvent));

    Cached.frameCache.reset();
    QVERIFY(!Cached.frame->testAttribute(Qt::WA_OpaquePaintEvent));
}

// A grab of the bar alone paints it as it comes, kept value or not, and a
// grab of the window shows what the screen shows.
void TestPaintCache::grabOfWidgetAlone()
{
    Panel Cached(BarKept::Fill);
    Panel Plain(BarKept::Nothing);
    QVERIFY(QTest::qWaitForWindowExposed(&Cached.window));
    QVERIFY(QTest::qWaitForWindowExposed(&Plain.window));
    for (int Value : {4, 9, 4}) {
        Cached.bar->setValue(Value);
        Plain.bar->setValue(Value);
        Settle();
        QCOMPARE(Cached.bar->grab().toImage(), Plain.bar->grab().toImage());
        QCOMPARE(Cached.window.grab().toImage(), Plain.window.grab().toImage());
    }
}

QTEST_MAIN(TestPaintCache)
#include "TestPaintCache.moc"
