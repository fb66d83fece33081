// Tests of the main window's form (Ui_MainWindow) and its style sheet, on a
// stand-in window that declares the form's slots.

#include "FormTestWindow.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTranslator>
#include <QTest>

#include <cstddef>
#include <memory>

namespace {

// What a member of the form points to: a widget, a layout (both an object
// and a layout item) or a spacer (a layout item only).
struct MemberRef
{
    // Set for a widget or a layout and null for a spacer. The object tree checks read the class,
    // name and parent from it.
    QObject *object = nullptr;
    // Set for a layout or a spacer, so QLayout::indexOf(QLayoutItem*) can find it. Null for a
    // widget, whose QWidgetItem wrapper is not kept here, so a widget is found through
    // indexOf(QWidget*) instead.
    QLayoutItem *item = nullptr;
};

// The macro's lambda calls refOf on the member itself, so the overload is chosen by the member's
// declared pointer type.
MemberRef refOf(QWidget *widget) { return {widget, nullptr}; }
// A layout is both a QObject and a QLayoutItem, so the same pointer fills both fields.
MemberRef refOf(QLayout *layout) { return {layout, layout}; }
MemberRef refOf(QSpacerItem *spacer) { return {nullptr, spacer}; }

// With this column, objectTree compares the member's position in its box layout against row and
// does not read the spans.
constexpr int kBoxLayout = -1; // column of an item of a box layout, whose row is its index

// One member of the form, in the order in which setupUi creates the objects.
struct Member
{
    // Stringized member name; it is also the expected objectName and the data-row tag.
    const char *name;
    // Byte offset of the pointer inside Ui_MainWindow, used to prove the table follows declaration
    // order.
    std::size_t offset;
    // A captureless lambda converted to a plain function pointer, which reads the member from a
    // given form instance.
    MemberRef (*get)(const Ui_MainWindow &);
    // Compared exactly with metaObject()->className(); the value "QSpacerItem" selects the spacer
    // branch in the tests.
    const char *className;
    // For a layout nested in another layout this is the outer layout's name, since a nested
    // layout's QObject parent is that layout.
    const char *parent; // the object's parent's name; "" for a spacer
    const char *layout; // the layout that holds it; "" for none
    // For a grid this is the cell row; for a box layout (column kBoxLayout) it is the item's
    // index.
    int row;
    int column;
    int rowSpan;
    int columnSpan;
};

// The member name m is used three ways: stringized for the name, inside offsetof, and inside the
// accessor lambda. A typo in m therefore fails to compile instead of producing a wrong row.
#define KM90_MEMBER(m, cls, parent, layout, row, column, rowSpan, columnSpan)                  \
    Member { #m, offsetof(Ui_MainWindow, m),                                                   \
             [](const Ui_MainWindow &u) { return refOf(u.m); },                                \
             cls, parent, layout, row, column, rowSpan, columnSpan }
// Used for objects that no layout holds: layouts installed on their widget, the central widget and
// the status bar. The zero grid values are never read, because objectTree returns once the layout
// name is empty.
#define KM90_OWNED(m, cls, parent) KM90_MEMBER(m, cls, parent, "", 0, 0, 0, 0)

// The rows must follow the declaration order of Ui_MainWindow (membersInCreationOrder). Within
// each parent and each layout they must also follow creation order (childrenInCreationOrder).
// Moving a row therefore breaks one of those tests even if every field stays correct.
const Member kMembers[] = {
    KM90_OWNED(centralwidget, "QWidget", "MainWindow"),
    KM90_OWNED(gridLayout_2, "QGridLayout", "centralwidget"),
    KM90_MEMBER(frameFrontPanel, "QFrame", "centralwidget", "gridLayout_2", 0, 0, 1, 1),
    KM90_OWNED(gridLayout_3, "QGridLayout", "frameFrontPanel"),
    KM90_MEMBER(lcdNumberDigits, "QLCDNumber", "frameFrontPanel", "gridLayout_3", 0, 0, 1, 1),
    KM90_MEMBER(labelFilter, "QLabel", "frameFrontPanel", "gridLayout_3", 0, 1, 1, 1),
    KM90_MEMBER(progressBarVu, "QProgressBar", "frameFrontPanel", "gridLayout_3", 1, 0, 1, 2),
    KM90_MEMBER(frameControlPanel, "QFrame", "centralwidget", "gridLayout_2", 1, 0, 1, 1),
    KM90_OWNED(gridLayout_12, "QGridLayout", "frameControlPanel"),
    KM90_MEMBER(groupBox_5, "QGroupBox", "frameControlPanel", "gridLayout_12", 2, 0, 3, 1),
    KM90_OWNED(gridLayout_7, "QGridLayout", "groupBox_5"),
    KM90_MEMBER(gridLayout_4, "QGridLayout", "gridLayout_7", "gridLayout_7", 1, 1, 2, 1),
    KM90_MEMBER(verticalSliderIllumNumbers, "QSlider", "groupBox_5", "gridLayout_4", 0, 1, 2, 1),
    KM90_MEMBER(verticalSliderIllumBar, "QSlider", "groupBox_5", "gridLayout_4", 0, 4, 2, 1),
    KM90_MEMBER(horizontalSpacer, "QSpacerItem", "", "gridLayout_4", 1, 0, 1, 1),
    KM90_MEMBER(horizontalSpacer_2, "QSpacerItem", "", "gridLayout_4", 1, 2, 1, 1),
    KM90_MEMBER(horizontalSpacer_3, "QSpacerItem", "", "gridLayout_4", 1, 3, 1, 1),
    KM90_MEMBER(horizontalSpacer_4, "QSpacerItem", "", "gridLayout_4", 1, 5, 1, 1),
    KM90_MEMBER(label_6, "QLabel", "groupBox_5", "gridLayout_4", 2, 0, 1, 3),
    KM90_MEMBER(label_8, "QLabel", "groupBox_5", "gridLayout_4", 2, 3, 1, 3),
    KM90_MEMBER(horizontalSpacer_5, "QSpacerItem", "", "gridLayout_7", 1, 2, 1, 2),
    KM90_MEMBER(horizontalSpacer_6, "QSpacerItem", "", "gridLayout_7", 1, 0, 1, 1),
    KM90_MEMBER(checkBoxAutoLightCorrection, "QCheckBox", "groupBox_5", "gridLayout_7", 3, 1, 1, 3),
    KM90_MEMBER(groupBox_6, "QGroupBox", "frameControlPanel", "gridLayout_12", 1, 0, 1, 1),
    KM90_OWNED(gridLayout_11, "QGridLayout", "groupBox_6"),
    KM90_MEMBER(horizontalSliderBarResponseTime, "QSlider", "groupBox_6", "gridLayout_11", 0, 1, 1, 1),
    KM90_MEMBER(label_4, "QLabel", "groupBox_6", "gridLayout_11", 0, 0, 1, 1),
    KM90_MEMBER(label_10, "QLabel", "groupBox_6", "gridLayout_11", 0, 2, 1, 1),
    KM90_MEMBER(groupBox_2, "QGroupBox", "frameControlPanel", "gridLayout_12", 0, 0, 1, 1),
    KM90_OWNED(gridLayout_8, "QGridLayout", "groupBox_2"),
    KM90_MEMBER(radioButton, "QRadioButton", "groupBox_2", "gridLayout_8", 0, 0, 1, 1),
    KM90_MEMBER(radioButton_2, "QRadioButton", "groupBox_2", "gridLayout_8", 1, 0, 1, 1),
    KM90_MEMBER(radioButton_3, "QRadioButton", "groupBox_2", "gridLayout_8", 2, 0, 1, 1),
    KM90_MEMBER(groupBox_3, "QGroupBox", "frameControlPanel", "gridLayout_12", 0, 1, 1, 2),
    KM90_OWNED(gridLayout_5, "QGridLayout", "groupBox_3"),
    KM90_MEMBER(label_2, "QLabel", "groupBox_3", "gridLayout_5", 0, 0, 1, 1),
    KM90_MEMBER(horizontalSliderMicCorrection, "QSlider", "groupBox_3", "gridLayout_5", 0, 1, 1, 3),
    KM90_MEMBER(label_3, "QLabel", "groupBox_3", "gridLayout_5", 0, 4, 1, 1),
    KM90_MEMBER(horizontalSpacer_7, "QSpacerItem", "", "gridLayout_5", 1, 0, 1, 2),
    KM90_MEMBER(spinBox, "QSpinBox", "groupBox_3", "gridLayout_5", 1, 2, 1, 1),
    KM90_MEMBER(horizontalSpacer_8, "QSpacerItem", "", "gridLayout_5", 1, 3, 1, 2),
    KM90_MEMBER(horizontalSpacer_9, "QSpacerItem", "", "gridLayout_12", 4, 1, 1, 1),
    KM90_MEMBER(groupBox_4, "QGroupBox", "frameControlPanel", "gridLayout_12", 1, 1, 1, 2),
    KM90_OWNED(gridLayout_6, "QGridLayout", "groupBox_4"),
    KM90_MEMBER(label_9, "QLabel", "groupBox_4", "gridLayout_6", 0, 0, 1, 1),
    KM90_MEMBER(horizontalSliderGreenRedThreshold, "QSlider", "groupBox_4", "gridLayout_6", 0, 1, 1, 3),
    KM90_MEMBER(label_5, "QLabel", "groupBox_4", "gridLayout_6", 0, 4, 1, 1),
    KM90_MEMBER(horizontalSpacer_10, "QSpacerItem", "", "gridLayout_6", 1, 0, 1, 2),
    KM90_MEMBER(spinBox_2, "QSpinBox", "groupBox_4", "gridLayout_6", 1, 2, 1, 1),
    KM90_MEMBER(horizontalSpacer_11, "QSpacerItem", "", "gridLayout_6", 1, 3, 1, 2),
    KM90_MEMBER(groupBoxLimiterFunction, "QGroupBox", "frameControlPanel", "gridLayout_12", 2, 1, 1, 2),
    KM90_OWNED(gridLayout_9, "QGridLayout", "groupBoxLimiterFunction"),
    KM90_MEMBER(label_13, "QLabel", "groupBoxLimiterFunction", "gridLayout_9", 0, 0, 1, 1),
    KM90_MEMBER(spinBoxSanctionTime, "QSpinBox", "groupBoxLimiterFunction", "gridLayout_9", 0, 1, 1, 1),
    KM90_MEMBER(label_14, "QLabel", "groupBoxLimiterFunction", "gridLayout_9", 0, 2, 1, 1),
    KM90_MEMBER(label_16, "QLabel", "groupBoxLimiterFunction", "gridLayout_9", 1, 0, 1, 1),
    KM90_MEMBER(spinBoxSanctionResetTime, "QSpinBox", "groupBoxLimiterFunction", "gridLayout_9", 1, 1, 1, 1),
    KM90_MEMBER(label_15, "QLabel", "groupBoxLimiterFunction", "gridLayout_9", 1, 2, 1, 1),
    KM90_MEMBER(pushButtonLamptest, "QPushButton", "frameControlPanel", "gridLayout_12", 4, 2, 1, 1),
    KM90_MEMBER(groupBox, "QGroupBox", "frameControlPanel", "gridLayout_12", 3, 1, 1, 2),
    KM90_OWNED(verticalLayout, "QVBoxLayout", "groupBox"),
    KM90_MEMBER(checkBoxSplReductionOnBar, "QCheckBox", "groupBox", "verticalLayout", 0, kBoxLayout, 1, 1),
    KM90_MEMBER(verticalSpacer, "QSpacerItem", "", "verticalLayout", 1, kBoxLayout, 1, 1),
    KM90_MEMBER(groupBoxDebug, "QGroupBox", "centralwidget", "gridLayout_2", 2, 0, 1, 1),
    KM90_OWNED(gridLayout, "QGridLayout", "groupBoxDebug"),
    KM90_MEMBER(label_KAVRO_MIC_DETECT_ADC, "QLabel", "groupBoxDebug", "gridLayout", 1, 0, 1, 1),
    KM90_MEMBER(label_AMBIENTLIGHT, "QLabel", "groupBoxDebug", "gridLayout", 0, 0, 1, 1),
    KM90_MEMBER(label, "QLabel", "groupBoxDebug", "gridLayout", 2, 0, 1, 1),
    KM90_MEMBER(label_USA__DUMMY, "QLabel", "groupBoxDebug", "gridLayout", 2, 1, 1, 1),
    KM90_MEMBER(pushButtonSet_USA__DUMMY, "QPushButton", "groupBoxDebug", "gridLayout", 2, 2, 1, 1),
    KM90_MEMBER(label_MIC_DETECT, "QLabel", "groupBoxDebug", "gridLayout", 1, 1, 1, 2),
    KM90_MEMBER(label_MIC_AVERAGE_PEAK, "QLabel", "groupBoxDebug", "gridLayout", 0, 1, 1, 2),
    KM90_OWNED(statusbar, "QStatusBar", "MainWindow"),
};
// If a row is added or removed without updating this count, the static_assert below stops the
// build. membersInCreationOrder also ties the count to sizeof(Ui_MainWindow).
constexpr int kMemberCount = 73;
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == kMemberCount);

#undef KM90_OWNED
#undef KM90_MEMBER

// Linear search with an exact, case-sensitive match over the table. It returns nullptr for an
// unknown name, which callers check with QVERIFY.
const Member *findMember(const char *name)
{
    for (const Member &m : kMembers) {
        if (qstrcmp(m.name, name) == 0)
            return &m;
    }
    return nullptr;
}

// This lets the child-list and focus-chain walks skip objects that are not form members, such as
// unnamed internal children of Qt widgets. An empty name is rejected before any search.
bool isMemberName(const QString &name)
{
    return !name.isEmpty() && findMember(name.toLatin1().constData()) != nullptr;
}

// The expected keyboard tab order of the form's sixteen tab stops. tabChain appends the debug
// group's push button after them.
const char *const kTabChain[] = {
    "radioButton", "radioButton_2", "radioButton_3", "horizontalSliderMicCorrection", "spinBox",
    "horizontalSliderBarResponseTime", "horizontalSliderGreenRedThreshold", "spinBox_2",
    "verticalSliderIllumNumbers", "verticalSliderIllumBar", "checkBoxAutoLightCorrection",
    "groupBoxLimiterFunction", "spinBoxSanctionTime", "spinBoxSanctionResetTime",
    "checkBoxSplReductionOnBar", "pushButtonLamptest",
};

// A translator for the form's context only, that marks what it translated.
class MarkingTranslator : public QTranslator
{
public:
    // Only texts in the "MainWindow" context with no disambiguation are marked, for example "Lamp
    // test" becomes "<Lamp test>". Every other lookup gets a null string, which QCoreApplication
    // treats as untranslated, so other contexts keep their source text.
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int) const override
    {
        if (qstrcmp(context, "MainWindow") != 0 || disambiguation != nullptr)
            return QString();
        return QLatin1Char('<') + QString::fromUtf8(sourceText) + QLatin1Char('>');
    }
    // A QTranslator with nothing loaded reports itself empty, and installTranslator then returns
    // false. Reporting non-empty lets the QVERIFY on the install pass.
    bool isEmpty() const override { return false; }
};

// Whether some pixel of the image lies within tolerance of the colour, in
// each of red, green and blue.
bool hasColour(const QImage &image, const QColor &colour, int tolerance)
{
    // Converting to RGB32 lets every scanline be read as QRgb whatever format the grab produced.
    // Alpha is not compared.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            // Tolerance applies to each channel separately, not to a distance. With tolerance 24
            // and target (0, 100, 0), the pixel (10, 110, 5) matches, but (0, 125, 0) does not.
            if (qAbs(qRed(line[x]) - colour.red()) <= tolerance
                && qAbs(qGreen(line[x]) - colour.green()) <= tolerance
                && qAbs(qBlue(line[x]) - colour.blue()) <= tolerance)
                return true;
        }
    }
    // Also the result for an image with no pixels.
    return false;
}

// Where a group box writes its title.
QRect groupBoxTitleRect(const QGroupBox *box)
{
    // The option is filled from this box's own state, so the style computes the label rectangle
    // for this title, font and alignment.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    // A checkable box draws its check indicator beside the title, and the style takes that
    // sub-control into account when placing the label.
    if (box->isCheckable()) {
        option.subControls |= QStyle::SC_GroupBoxCheckBox;
        option.state |= box->isChecked() ? QStyle::State_On : QStyle::State_Off;
    }
    // The rectangle is in the group box's own coordinates; styleSheetColours maps it to window
    // coordinates before grabbing.
    return box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
}

} // namespace

// QTest runs each private slot as a test function. A slot ending in _data supplies the rows for
// the slot of the same name without the suffix, and init and cleanup surround every call,
// including each data row.
class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void membersInCreationOrder();
    void objectTree_data();
    void objectTree();
    void childrenInCreationOrder();
    void windowSetup();
    void presetObjectName_data();
    void presetObjectName();
    void widgetProperties_data();
    void widgetProperties();
    void layoutSettings();
    void spacers_data();
    void spacers();

    void slotsConnectedByName_data();
    void slotsConnectedByName();
    void linkedPairs_data();
    void linkedPairs();
    void valuesClampedToRange_data();
    void valuesClampedToRange();

    void tabChain();
    void buddies();
    void mnemonicFocusesBuddy();

    void retranslateRestoresText_data();
    void retranslateRestoresText();
    void textsGoThroughTranslator_data();
    void textsGoThroughTranslator();

    void styleSheetSelectors();
    void styleSheetColours_data();
    void styleSheetColours();
    void screenshot();

private:
    // Static because it only declares QTest columns and rows, and both translation tests share it
    // as their data function.
    static void addTextRows();
    // Returns the window itself or any descendant with the given objectName, or nullptr if none
    // matches.
    QObject *object(const char *name) const;
    QWidget *widget(const char *name) const;
    void showWindow();

    // Owned by the test object and recreated before every test row. Slot call counters and
    // property changes therefore never carry over from one row to the next.
    std::unique_ptr<FormTestWindow> m_window;
};

QObject *TestMainWindowForm::object(const char *name) const
{
    // Checked first because findChild searches only descendants, and the window's own name
    // ("MainWindow") appears in the tables.
    if (m_window->objectName() == QLatin1String(name))
        return m_window.get();
    return m_window->findChild<QObject *>(QLatin1String(name));
}

QWidget *TestMainWindowForm::widget(const char *name) const
{
    // Null both when no object has the name and when the object is a layout rather than a widget.
    return qobject_cast<QWidget *>(object(name));
}

void TestMainWindowForm::showWindow()
{
    m_window->show();
    // Waiting for exposure ensures the layout and style sheet have been applied before pixels are
    // grabbed or keys are sent.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestMainWindowForm::init()
{
    // A slot without its signal, or a style sheet that does not parse, fails
    // the test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("connectSlotsByName|stylesheet"),
                                            QRegularExpression::CaseInsensitiveOption));
    // Built here rather than once per class, so every data row starts from the form exactly as
    // setupUi left it.
    m_window = std::make_unique<FormTestWindow>();
}

void TestMainWindowForm::cleanup()
{
    // Destroys the window before the next init builds a new one, so only one form exists at a
    // time.
    m_window.reset();
}

void TestMainWindowForm::membersInCreationOrder()
{
    // The form holds only pointers, one per table row. Together with the offset check, this proves
    // the table lists every member in declaration order. For example, frameFrontPanel at index 2
    // must sit at byte offset 16 with 8-byte pointers.
    QCOMPARE(sizeof(Ui_MainWindow), kMemberCount * sizeof(void *));
    for (int i = 0; i < kMemberCount; ++i) {
        QVERIFY2(kMembers[i].offset == i * sizeof(void *), kMembers[i].name);
        const MemberRef ref = kMembers[i].get(m_window->ui);
        // Every member must have been created by setupUi; a null pointer here names the missing
        // member.
        QVERIFY2(ref.object || ref.item, kMembers[i].name);
    }
}

void TestMainWindowForm::objectTree_data()
{
    QTest::addColumn<int>("index");
    // Each row is tagged with the member's name, so a failure names the member.
    for (int i = 0; i < kMemberCount; ++i)
        QTest::newRow(kMembers[i].name) << i;
}

void TestMainWindowForm::objectTree()
{
    QFETCH(int, index);
    const Member &m = kMembers[index];
    const MemberRef ref = m.get(m_window->ui);

    if (qstrcmp(m.className, "QSpacerItem") == 0) {
        // spacerItem() returns non-null only for a QSpacerItem, which confirms the type of a
        // member that has no meta-object.
        QVERIFY(ref.item->spacerItem());
        QVERIFY(!ref.object);
    } else {
        // An exact class-name match, so a subclass in place of the expected class fails.
        QCOMPARE(ref.object->metaObject()->className(), m.className);
        QCOMPARE(ref.object->objectName(), QLatin1String(m.name));
        QVERIFY(ref.object->parent());
        QCOMPARE(ref.object->parent()->objectName(), QLatin1String(m.parent));
        // A layout constructed with its widget manages that widget.
        auto *layout = qobject_cast<QLayout *>(ref.object);
        // When a layout's parent is a widget, the layout must be that widget's installed layout.
        // For a nested layout the parent is a layout, so owner is null and the check is skipped.
        if (auto *owner = qobject_cast<QWidget *>(ref.object->parent()); layout && owner)
            QCOMPARE(owner->layout(), layout);
    }

    // Members that no layout holds (empty layout name) end their checks here.
    if (*m.layout == '\0')
        return;
    auto *holder = qobject_cast<QLayout *>(object(m.layout));
    QVERIFY(holder);
    // Layouts and spacers are looked up as items. Widgets are looked up by pointer, because the
    // layout wraps each widget in its own item.
    const int at = ref.item ? holder->indexOf(ref.item) : holder->indexOf(qobject_cast<QWidget *>(ref.object));
    QVERIFY2(at >= 0, "not in its layout");
    // No alignment was requested for any item, so each must carry the default empty alignment.
    QCOMPARE(holder->itemAt(at)->alignment(), Qt::Alignment());
    // In a box layout the position is just the index, so the row stored in the table is compared
    // with it.
    if (m.column == kBoxLayout) {
        QVERIFY(qobject_cast<QBoxLayout *>(holder));
        QCOMPARE(at, m.row);
        return;
    }
    auto *grid = qobject_cast<QGridLayout *>(holder);
    QVERIFY(grid);
    // Starting from -1 means a value that getItemPosition failed to fill cannot equal a real
    // position.
    int row = -1, column = -1, rowSpan = -1, columnSpan = -1;
    grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
    // For example, progressBarVu must occupy row 1, column 0, one row high and two columns wide in
    // gridLayout_3.
    QCOMPARE(row, m.row);
    QCOMPARE(column, m.column);
    QCOMPARE(rowSpan, m.rowSpan);
    QCOMPARE(columnSpan, m.columnSpan);
}

// Each parent's children, and each layout's items, come in the order of
// the members.
void TestMainWindowForm::childrenInCreationOrder()
{
    // Both maps keep member names in table order, which is the expected order of creation.
    QHash<QString, QStringList> expectedChildren;
    QHash<QString, QStringList> expectedItems;
    for (const Member &m : kMembers) {
        // Spacers are skipped because they have no QObject parent and never appear in children().
        if (*m.parent && qstrcmp(m.className, "QSpacerItem") != 0)
            expectedChildren[QLatin1String(m.parent)] << QLatin1String(m.name);
        if (*m.layout)
            expectedItems[QLatin1String(m.layout)] << QLatin1String(m.name);
    }

    for (auto it = expectedChildren.cbegin(); it != expectedChildren.cend(); ++it) {
        QStringList actual;
        // children() lists children in the order they were parented. Non-member children are
        // filtered out before the comparison.
        for (const QObject *child : object(it.key().toLatin1().constData())->children()) {
            if (isMemberName(child->objectName()))
                actual << child->objectName();
        }
        QCOMPARE(actual, it.value());
    }

    for (auto it = expectedItems.cbegin(); it != expectedItems.cend(); ++it) {
        auto *layout = qobject_cast<QLayout *>(object(it.key().toLatin1().constData()));
        QVERIFY(layout);
        QStringList actual;
        for (int i = 0; i < layout->count(); ++i) {
            const QLayoutItem *item = layout->itemAt(i);
            // Each layout item is mapped back to its member by pointer. Layouts and spacers match
            // through ref.item, widgets through item->widget().
            for (const Member &m : kMembers) {
                const MemberRef ref = m.get(m_window->ui);
                // The ref.object test is required: a spacer member has a null object, and
                // item->widget() is null for every non-widget item, so without it a spacer would
                // match every layout or spacer item.
                if (ref.item == item || (ref.object && ref.object == item->widget()))
                    actual << QLatin1String(m.name);
            }
        }
        QCOMPARE(actual, it.value());
    }
}

void TestMainWindowForm::windowSetup()
{
    FormTestWindow &w = *m_window;
    QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
    // The window is expected to have exactly the designed size, 638 by 814.
    QCOMPARE(w.size(), QSize(638, 814));
    QCOMPARE(w.sizePolicy(), QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred));
    // The width is pinned at 638 while the height stays unbounded, matching the Fixed horizontal
    // policy above.
    QCOMPARE(w.maximumSize(), QSize(638, QWIDGETSIZE_MAX));
    // The icon must provide a 32×32 image, not merely some image.
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(32, 32)));
    QVERIFY(!w.styleSheet().isEmpty());
    QCOMPARE(w.centralWidget(), w.ui.centralwidget);
    // setupUi must have installed its central widget and status bar on the window itself.
    QCOMPARE(w.statusBar(), w.ui.statusbar);
    // The window hides the diagnostic group itself; the form leaves it shown.
    QVERIFY(!w.ui.groupBoxDebug->isHidden());
}

void TestMainWindowForm::presetObjectName_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("expected");
    // A window with no name receives "MainWindow"; a window that already has a name keeps it.
    QTest::newRow("none") << QString() << QStringLiteral("MainWindow");
    QTest::newRow("kept") << QStringLiteral("km90Window") << QStringLiteral("km90Window");
}

void TestMainWindowForm::presetObjectName()
{
    QFETCH(QString, preset);
    QFETCH(QString, expected);
    const FormTestWindow window(preset);
    QCOMPARE(window.objectName(), expected);
}

void TestMainWindowForm::widgetProperties_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    // Rows are tagged "object.property", for example "spinBox.maximum".
    const auto row = [](const char *name, const char *property, const QVariant &expected) {
        QTest::addRow("%s.%s", name, property) << QByteArray(name) << QByteArray(property) << expected;
    };
    const auto policy = [](QSizePolicy::Policy h, QSizePolicy::Policy v) {
        // Expected values are wrapped in the same type the property returns, so the QVariant
        // comparison compares like with like.
        return QVariant::fromValue(QSizePolicy(h, v));
    };
    using P = QSizePolicy;
    // Orientation is stored as Qt::Orientation rather than as a plain int, to match the slider's
    // property type.
    const QVariant vertical = QVariant::fromValue(Qt::Vertical);
    const QVariant horizontal = QVariant::fromValue(Qt::Horizontal);

    row("frameFrontPanel", "minimumSize", QSize(620, 240));
    row("frameFrontPanel", "maximumSize", QSize(620, 240));
    row("lcdNumberDigits", "sizePolicy", policy(P::Minimum, P::MinimumExpanding));
    row("lcdNumberDigits", "minimumSize", QSize(100, 0));
    row("lcdNumberDigits", "frameShape", QVariant::fromValue(QFrame::NoFrame));
    row("lcdNumberDigits", "frameShadow", QVariant::fromValue(QFrame::Raised));
    row("lcdNumberDigits", "digitCount", 3);
    row("lcdNumberDigits", "intValue", 122);
    row("progressBarVu", "minimumSize", QSize(600, 0));
    row("progressBarVu", "maximumSize", QSize(600, QWIDGETSIZE_MAX));
    row("progressBarVu", "minimum", 0);
    row("progressBarVu", "maximum", 37);
    row("progressBarVu", "value", 37);
    row("frameControlPanel", "sizePolicy", policy(P::MinimumExpanding, P::Preferred));
    row("frameControlPanel", "minimumSize", QSize(620, 0));
    row("frameControlPanel", "maximumSize", QSize(620, QWIDGETSIZE_MAX));
    row("groupBox_5", "sizePolicy", policy(P::MinimumExpanding, P::MinimumExpanding));
    row("groupBox_5", "minimumSize", QSize(0, 150));
    for (const char *slider : {"verticalSliderIllumNumbers", "verticalSliderIllumBar"}) {
        row(slider, "orientation", vertical);
        row(slider, "minimum", 0);
        row(slider, "maximum", 99);
        row(slider, "pageStep", 10);
        row(slider, "singleStep", 1);
        row(slider, "value", 0);
    }
    row("verticalSliderIllumNumbers", "sizePolicy", policy(P::Fixed, P::MinimumExpanding));
    for (const char *label : {"label_6", "label_8"}) {
        row(label, "minimumSize", QSize(90, 0));
        row(label, "alignment", QVariant::fromValue(Qt::Alignment(Qt::AlignCenter)));
    }
    row("checkBoxAutoLightCorrection", "checked", false);
    row("horizontalSliderBarResponseTime", "orientation", horizontal);
    row("horizontalSliderBarResponseTime", "minimum", 0);
    row("horizontalSliderBarResponseTime", "maximum", 19);
    row("horizontalSliderBarResponseTime", "pageStep", 1);
    row("horizontalSliderBarResponseTime", "value", 19);
    for (const char *radio : {"radioButton", "radioButton_2", "radioButton_3"})
        row(radio, "checked", false);
    for (const char *label : {"label_2", "label_3", "label_9", "label_5"})
        row(label, "sizePolicy", policy(P::Fixed, P::Preferred));
    row("horizontalSliderMicCorrection", "orientation", horizontal);
    row("horizontalSliderMicCorrection", "minimum", -12);
    row("horizontalSliderMicCorrection", "maximum", 12);
    row("horizontalSliderMicCorrection", "pageStep", 1);
    row("horizontalSliderMicCorrection", "value", 0);
    row("spinBox", "minimum", -12);
    row("spinBox", "maximum", 12);
    row("spinBox", "value", 0);
    row("horizontalSliderGreenRedThreshold", "orientation", horizontal);
    row("horizontalSliderGreenRedThreshold", "minimum", 60);
    row("horizontalSliderGreenRedThreshold", "maximum", 120);
    row("horizontalSliderGreenRedThreshold", "pageStep", 5);
    row("horizontalSliderGreenRedThreshold", "value", 90);
    row("spinBox_2", "minimum", 60);
    row("spinBox_2", "maximum", 120);
    row("spinBox_2", "value", 90);
    row("groupBoxLimiterFunction", "enabled", false);
    row("groupBoxLimiterFunction", "checkable", true);
    row("groupBoxLimiterFunction", "checked", false);
    row("label_13", "minimumSize", QSize(200, 0));
    row("spinBoxSanctionTime", "minimum", 10);
    row("spinBoxSanctionTime", "maximum", 30);
    row("spinBoxSanctionTime", "value", 10);
    row("label_14", "sizePolicy", policy(P::MinimumExpanding, P::Preferred));
    row("spinBoxSanctionResetTime", "minimum", 10);
    row("spinBoxSanctionResetTime", "maximum", 60);
    row("spinBoxSanctionResetTime", "value", 10);
    row("checkBoxSplReductionOnBar", "enabled", false);
    row("checkBoxSplReductionOnBar", "checked", false);
    row("label_USA__DUMMY", "sizePolicy", policy(P::MinimumExpanding, P::Preferred));
}

void TestMainWindowForm::widgetProperties()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);
    const QObject *target = object(name.constData());
    QVERIFY(target);
    // property() returns an invalid QVariant for an unknown property name, so a misspelt property
    // fails here instead of passing silently.
    QCOMPARE(target->property(property.constData()), expected);
}

void TestMainWindowForm::layoutSettings()
{
    const Ui_MainWindow &ui = m_window->ui;

    // The control panel grid keeps a 2-pixel margin on all four sides and reserves at least 270
    // pixels for column 0 only.
    QCOMPARE(ui.gridLayout_12->contentsMargins(), QMargins(2, 2, 2, 2));
    QCOMPARE(ui.gridLayout_12->columnMinimumWidth(0), 270);
    QCOMPARE(ui.gridLayout_12->columnMinimumWidth(1), 0);

    // Top margin left to the style.
    const int styleTop = ui.groupBox_5->style()->pixelMetric(QStyle::PM_LayoutTopMargin, nullptr, ui.groupBox_5);
    QCOMPARE(ui.gridLayout_7->contentsMargins(), QMargins(0, styleTop, 0, 0));

    // Row 0 is where both vertical sliders start (each spans two rows), so the sliders take the
    // extra height instead of the label row.
    QCOMPARE(ui.gridLayout_4->rowStretch(0), 1);
    QCOMPARE(ui.gridLayout_4->rowStretch(1), 0);

    // The radio buttons sit with no gaps between them. The two slider-and-label groups use 2-pixel
    // horizontal gaps.
    QCOMPARE(ui.gridLayout_8->horizontalSpacing(), 0);
    QCOMPARE(ui.gridLayout_8->verticalSpacing(), 0);
    QCOMPARE(ui.gridLayout_5->horizontalSpacing(), 2);
    QCOMPARE(ui.gridLayout_6->horizontalSpacing(), 2);
}

void TestMainWindowForm::spacers_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QSize>("sizeHint");
    QTest::addColumn<bool>("vertical");

    const auto row = [](const char *name, int width, int height, bool vertical) {
        // Each row is tagged with the spacer's member name, which findMember resolves in
        // spacers().
        QTest::newRow(name) << QByteArray(name) << QSize(width, height) << vertical;
    };
    row("horizontalSpacer", 17, 20, false);
    row("horizontalSpacer_2", 17, 20, false);
    row("horizontalSpacer_3", 17, 20, false);
    row("horizontalSpacer_4", 17, 20, false);
    row("horizontalSpacer_5", 40, 20, false);
    row("horizontalSpacer_6", 40, 20, false);
    row("horizontalSpacer_7", 248, 22, false);
    row("horizontalSpacer_8", 258, 22, false);
    row("horizontalSpacer_9", 40, 20, false);
    row("horizontalSpacer_10", 179, 19, false);
    row("horizontalSpacer_11", 193, 19, false);
    row("verticalSpacer", 20, 40, true);
}

void TestMainWindowForm::spacers()
{
    QFETCH(QByteArray, name);
    QFETCH(QSize, sizeHint);
    QFETCH(bool, vertical);
    const Member *m = findMember(name.constData());
    QVERIFY(m);
    // The table is used instead of findChild because spacers are not QObjects and have no name to
    // search by.
    QSpacerItem *spacer = m->get(m_window->ui).item->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), sizeHint);
    // A horizontal spacer expands in width and keeps a minimum height; a vertical spacer does the
    // reverse.
    const QSizePolicy expected = vertical ? QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding)
                                          : QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    QCOMPARE(spacer->sizePolicy(), expected);
}

void TestMainWindowForm::slotsConnectedByName_data()
{
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QVariant>("newValue"); // invalid: click the button
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QVariant>("argument");

    const auto row = [](const char *sender, const QVariant &newValue, const char *slot,
                        const QVariant &argument) {
        // Each row is tagged with the slot name, so a failure names the slot that was not reached.
        QTest::newRow(slot) << QByteArray(sender) << newValue << QByteArray(slot) << argument;
    };
    // An invalid QVariant in the newValue column marks a row that clicks the control instead of
    // setting its value.
    const QVariant click;
    row("spinBoxSanctionResetTime", 42, "on_spinBoxSanctionResetTime_valueChanged", 42);
    row("spinBoxSanctionTime", 20, "on_spinBoxSanctionTime_valueChanged", 20);
    row("groupBoxLimiterFunction", click, "on_groupBoxLimiterFunction_clicked", true);
    row("checkBoxAutoLightCorrection", click, "on_checkBoxAutoLightCorrection_clicked", true);
    // The push-button rows expect an invalid argument, because those clicked slots are declared
    // without a parameter.
    row("pushButtonLamptest", click, "on_pushButtonLamptest_clicked", QVariant());
    row("verticalSliderIllumBar", 33, "on_verticalSliderIllumBar_valueChanged", 33);
    row("verticalSliderIllumNumbers", 66, "on_verticalSliderIllumNumbers_valueChanged", 66);
    row("radioButton_3", click, "on_radioButton_3_clicked", true);
    row("radioButton_2", click, "on_radioButton_2_clicked", true);
    row("radioButton", click, "on_radioButton_clicked", true);
    row("horizontalSliderMicCorrection", -5, "on_horizontalSliderMicCorrection_valueChanged", -5);
    row("horizontalSliderGreenRedThreshold", 100, "on_horizontalSliderGreenRedThreshold_valueChanged", 100);
    row("horizontalSliderBarResponseTime", 3, "on_horizontalSliderBarResponseTime_valueChanged", 3);
    row("checkBoxSplReductionOnBar", click, "on_checkBoxSplReductionOnBar_clicked", true);
    row("pushButtonSet_USA__DUMMY", click, "on_pushButtonSet_USA__DUMMY_clicked", QVariant());
}

void TestMainWindowForm::slotsConnectedByName()
{
    QFETCH(QByteArray, sender);
    QFETCH(QVariant, newValue);
    QFETCH(QByteArray, slot);
    QFETCH(QVariant, argument);

    QWidget *source = widget(sender.constData());
    QVERIFY(source);
    if (newValue.isValid()) {
        // Setting "value" on a slider or spin box emits valueChanged with the new value, which
        // must reach the auto-connected slot. setProperty returns false if the widget has no such
        // property.
        QVERIFY(source->setProperty("value", newValue));
    } else {
        // Disabled controls are enabled first: a click on them does nothing.
        source->setEnabled(true);
        // click() toggles a checkable button before emitting clicked(bool). An unchecked radio
        // button or check box therefore reports true.
        if (auto *button = qobject_cast<QAbstractButton *>(source))
            button->click();
        else
            QTest::keyClick(source, Qt::Key_Space); // the check mark of a group box
    }
    // Exactly one call to the named slot and no call to any other slot, so a single user action
    // triggers only its own handler.
    QCOMPARE(m_window->calls(slot), 1);
    QCOMPARE(m_window->totalCalls(), 1);
    QCOMPARE(m_window->lastArgument(slot), argument);
}

void TestMainWindowForm::linkedPairs_data()
{
    QTest::addColumn<QByteArray>("changed");
    QTest::addColumn<int>("newValue");
    QTest::addColumn<QByteArray>("slider");
    QTest::addColumn<QByteArray>("spinBox");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("slotCalls");

    const QByteArray correction = "horizontalSliderMicCorrection";
    const QByteArray threshold = "horizontalSliderGreenRedThreshold";
    // Each pair has only one slot, on the slider. A change made in the spin box must reach that
    // slot through the pair's link.
    QTest::newRow("correction from spin box") << QByteArray("spinBox") << 7 << correction << QByteArray("spinBox") << 7 << 1;
    QTest::newRow("correction from slider") << correction << -7 << correction << QByteArray("spinBox") << -7 << 1;
    // 40 is clamped by the spin box to its maximum of 12, and the slider follows to 12.
    QTest::newRow("correction above range") << QByteArray("spinBox") << 40 << correction << QByteArray("spinBox") << 12 << 1;
    QTest::newRow("threshold from spin box") << QByteArray("spinBox_2") << 105 << threshold << QByteArray("spinBox_2") << 105 << 1;
    QTest::newRow("threshold from slider") << threshold << 61 << threshold << QByteArray("spinBox_2") << 61 << 1;
    // 10 is below the slider's minimum, so both controls end at 60.
    QTest::newRow("threshold below range") << threshold << 10 << threshold << QByteArray("spinBox_2") << 60 << 1;
    // 90 is already the current value, so no valueChanged is emitted and no slot may run.
    QTest::newRow("threshold unchanged") << QByteArray("spinBox_2") << 90 << threshold << QByteArray("spinBox_2") << 90 << 0;
}

void TestMainWindowForm::linkedPairs()
{
    QFETCH(QByteArray, changed);
    QFETCH(int, newValue);
    QFETCH(QByteArray, slider);
    QFETCH(QByteArray, spinBox);
    QFETCH(int, expected);
    QFETCH(int, slotCalls);

    // Example: setting spinBox to 7 moves the slider to 7, the slider's slot runs once with 7, and
    // the spin box already holds 7, so the exchange stops after a single call.
    QVERIFY(object(changed.constData())->setProperty("value", newValue));
    QCOMPARE(object(slider.constData())->property("value").toInt(), expected);
    QCOMPARE(object(spinBox.constData())->property("value").toInt(), expected);
    // The auto-connection name built from the slider's member name, for example
    // on_horizontalSliderMicCorrection_valueChanged.
    const QByteArray slot = "on_" + slider + "_valueChanged";
    QCOMPARE(m_window->calls(slot), slotCalls);
    // Equal to slotCalls because the spin boxes have no valueChanged slot of their own and the
    // link must not bounce a second emission.
    QCOMPARE(m_window->totalCalls(), slotCalls);
    if (slotCalls > 0)
        QCOMPARE(m_window->lastArgument(slot).toInt(), expected);
}

void TestMainWindowForm::valuesClampedToRange_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("newValue");
    QTest::addColumn<int>("expected");

    const auto row = [](const char *name, int newValue, int expected) {
        QTest::addRow("%s %d", name, newValue) << QByteArray(name) << newValue << expected;
    };
    // The values just outside each range are clamped to the nearest bound; the bounds themselves
    // are kept unchanged.
    row("spinBoxSanctionTime", 9, 10);
    row("spinBoxSanctionTime", 31, 30);
    row("spinBoxSanctionTime", 30, 30);
    row("spinBoxSanctionResetTime", 0, 10);
    row("spinBoxSanctionResetTime", 61, 60);
    row("spinBoxSanctionResetTime", 60, 60);
    row("horizontalSliderMicCorrection", -13, -12);
    row("spinBox", 13, 12);
    row("horizontalSliderGreenRedThreshold", 59, 60);
    row("spinBox_2", 121, 120);
    row("horizontalSliderBarResponseTime", -1, 0);
    row("horizontalSliderBarResponseTime", 20, 19);
    row("verticalSliderIllumNumbers", 100, 99);
    row("verticalSliderIllumNumbers", -5, 0);
    row("verticalSliderIllumBar", 255, 99);
}

void TestMainWindowForm::valuesClampedToRange()
{
    QFETCH(QByteArray, name);
    QFETCH(int, newValue);
    QFETCH(int, expected);
    QObject *control = object(name.constData());
    // setProperty succeeds even when the value is clamped; only the stored value differs from the
    // one written.
    QVERIFY(control->setProperty("value", newValue));
    QCOMPARE(control->property("value").toInt(), expected);
}

// Walking the focus chain once round from the first widget meets the sixteen
// widgets in their order, then the service button in its place from creation.
void TestMainWindowForm::tabChain()
{
    QStringList expected;
    for (const char *name : kTabChain)
        expected << QLatin1String(name);
    // The debug button has no place in the form's tab stops, so it follows them, last in the
    // chain.
    expected << QStringLiteral("pushButtonSet_USA__DUMMY");

    QWidget *start = m_window->ui.radioButton;
    QStringList actual;
    QWidget *w = start;
    // A do-while loop, so the start widget is counted before the walk moves on. The walk ends on
    // returning to the start or on reaching a null next widget.
    do {
        // Only members that take tab focus are counted, so labels, frames and plain group boxes
        // drop out. The checkable groupBoxLimiterFunction does take tab focus.
        if ((w->focusPolicy() & Qt::TabFocus) && isMemberName(w->objectName()))
            actual << w->objectName();
        w = w->nextInFocusChain();
    } while (w && w != start);
    QCOMPARE(actual, expected);
}

void TestMainWindowForm::buddies()
{
    // Labels not listed here must have no buddy: value() returns nullptr for a missing key, and
    // that must equal label->buddy().
    const QHash<QString, QWidget *> expected = {
        {QStringLiteral("label_6"), m_window->ui.verticalSliderIllumNumbers},
        {QStringLiteral("label_8"), m_window->ui.verticalSliderIllumBar},
        {QStringLiteral("label_13"), m_window->ui.spinBoxSanctionTime},
        {QStringLiteral("label_16"), m_window->ui.spinBoxSanctionResetTime},
    };
    const QList<QLabel *> labels = m_window->findChildren<QLabel *>();
    // Makes sure the loop also covers labels beyond the four with buddies, so the "no buddy" half
    // of the rule is really tested.
    QVERIFY(labels.size() > expected.size());
    for (const QLabel *label : labels)
        QVERIFY2(label->buddy() == expected.value(label->objectName()), qPrintable(label->objectName()));
}

void TestMainWindowForm::mnemonicFocusesBuddy()
{
    showWindow();
    m_window->activateWindow();
    // Mnemonic shortcuts are delivered only to the active window, so the test waits for activation
    // before pressing keys.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // Focus starts on an unrelated widget, so a focus change caused by the shortcut can be seen.
    m_window->ui.pushButtonLamptest->setFocus();
    // Alt+N matches only "&Numbers" on label_6, whose buddy is verticalSliderIllumNumbers.
    QTest::keyClick(m_window.get(), Qt::Key_N, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), m_window->ui.verticalSliderIllumNumbers);
}

void TestMainWindowForm::addTextRows()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("text");

    // Texts are the source strings as written, with "&" marking mnemonics. Each row's tag is
    // "object.property".
    const auto row = [](const char *name, const char *property, const char *text) {
        QTest::addRow("%s.%s", name, property) << QByteArray(name) << QByteArray(property) << QString::fromUtf8(text);
    };
    row("MainWindow", "windowTitle", "KAVRO KM-90 configuration");
    row("labelFilter", "text", "dB(A)");
    // The format is empty and is not translated; textsGoThroughTranslator expects it to stay
    // empty.
    row("progressBarVu", "format", "");
    row("groupBox_5", "title", "Display illumination");
    row("label_6", "text", "&Numbers");
    row("label_8", "text", "VU &meter");
    row("checkBoxAutoLightCorrection", "text", "Auto ambient &light correction");
    row("groupBox_6", "title", "VU meter response time");
    row("label_4", "text", "Slow");
    row("label_10", "text", "Fast");
    row("groupBox_2", "title", "Microphone input filter");
    row("radioButton", "text", "Ansi &A weighted");
    row("radioButton_2", "text", "Ansi &B weighted");
    row("radioButton_3", "text", "Ansi &C weighted");
    row("groupBox_3", "title", "&Microphone correction");
    row("label_2", "text", "-12dB");
    row("label_3", "text", "+12dB");
    row("spinBox", "suffix", "dB");
    row("groupBox_4", "title", "Digital readout &Green/Red threshold");
    row("label_9", "text", "+60dB");
    row("label_5", "text", "+120dB");
    row("spinBox_2", "suffix", "dB");
    row("groupBoxLimiterFunction", "title", "Limiter");
    row("label_13", "text", "Sanction delay &time");
    row("label_14", "text", "Seconds");
    row("label_16", "text", "Sanction &reset time");
    row("label_15", "text", "Seconds");
    row("pushButtonLamptest", "text", "Lamp test");
    row("groupBox", "title", "Advanced");
    row("checkBoxSplReductionOnBar", "text", "&Show SPL reduction on VU bar");
    row("groupBoxDebug", "title", "Debug (only appears with -debug option)");
    row("label_KAVRO_MIC_DETECT_ADC", "text", "KAVRO_MIC_DETECT_ADC");
    row("label_AMBIENTLIGHT", "text", "AMBIENTLIGHT");
    row("label", "text", "USA__DUMMY");
    row("label_USA__DUMMY", "text", "TextLabel");
    row("pushButtonSet_USA__DUMMY", "text", "set to AA");
    row("label_MIC_DETECT", "text", "MIC_DETECT");
    row("label_MIC_AVERAGE_PEAK", "text", "MIC_AVERAGE_PEAK");
}

void TestMainWindowForm::retranslateRestoresText_data()
{
    addTextRows();
}

// A text replaced at run time comes back on a language change.
void TestMainWindowForm::retranslateRestoresText()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, property);
    QFETCH(QString, text);
    QObject *target = object(name.constData());
    QVERIFY(target);
    // First confirms the text setupUi assigned, before anything is changed.
    QCOMPARE(target->property(property.constData()).toString(), text);

    // Any text other than the original would do; what matters is that retranslateUi writes the
    // source text back.
    QVERIFY(target->setProperty(property.constData(), QStringLiteral("%v replaced")));
    // Running retranslateUi again must reassign every text, including the window title, which
    // lives on the window itself.
    m_window->ui.retranslateUi(m_window.get());
    QCOMPARE(target->property(property.constData()).toString(), text);
}

void TestMainWindowForm::textsGoThroughTranslator_data()
{
    addTextRows();
}

// Every text but the progress bar's format is looked up in the context
// "MainWindow"; the format stays empty.
void TestMainWindowForm::textsGoThroughTranslator()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, property);
    QFETCH(QString, text);

    MarkingTranslator translator;
    // The translator is installed only around retranslateUi and removed before the comparison, so
    // a failing row leaves no translator behind for later rows.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    m_window->ui.retranslateUi(m_window.get());
    const QString translated = object(name.constData())->property(property.constData()).toString();
    QCoreApplication::removeTranslator(&translator);

    // "Lamp test" is expected as "<Lamp test>". An empty source text is expected back empty, and a
    // null and an empty QString compare equal.
    QCOMPARE(translated, text.isEmpty() ? QString() : QLatin1Char('<') + text + QLatin1Char('>'));
}

void TestMainWindowForm::styleSheetSelectors()
{
    const QStringList expected = {
        QStringLiteral("QLCDNumber"),
        QStringLiteral("QLabel#labelFilter"),
        QStringLiteral("QProgressBar#progressBarVu"),
        QStringLiteral("QProgressBar::chunk#progressBarVu"),
        QStringLiteral("QFrame#frameFrontPanel"),
        QStringLiteral("QFrame#frameControlPanel"),
        QStringLiteral("QGroupBox:disabled"),
        QStringLiteral("QSlider::groove:horizontal"),
        QStringLiteral("QSlider::handle:horizontal"),
        QStringLiteral("QSlider::add-page:horizontal"),
        QStringLiteral("QSlider::sub-page:horizontal"),
        QStringLiteral("QSlider::add-page:horizontal#horizontalSliderGreenRedThreshold"),
        QStringLiteral("QSlider::sub-page:horizontal#horizontalSliderGreenRedThreshold"),
        QStringLiteral("QSlider::groove:vertical"),
        QStringLiteral("QSlider::handle:vertical"),
        QStringLiteral("QSlider::add-page:vertical"),
        QStringLiteral("QSlider::sub-page:vertical"),
        QStringLiteral("QPushButton"),
        QStringLiteral("QPushButton:disabled"),
        QStringLiteral("QPushButton:pressed"),
        QStringLiteral("QPushButton:flat"),
        QStringLiteral("QPushButton:default"),
    };

    QString sheet = m_window->styleSheet();
    // The non-greedy match ends each comment at its first closing mark, and DotMatchesEverything
    // lets a comment span several lines.
    sheet.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"),
                                    QRegularExpression::DotMatchesEverythingOption));
    QStringList selectors;
    // A rule is the text before a brace block with no nested braces. simplified() collapses line
    // breaks and spaces, so "QSlider::groove:horizontal\n" is compared as
    // "QSlider::groove:horizontal".
    static const QRegularExpression rule(QStringLiteral("([^{}]*)\\{[^{}]*\\}"));
    for (const QRegularExpressionMatch &m : rule.globalMatch(sheet))
        selectors << m.captured(1).simplified();
    // Nothing outside the rules but blanks.
    sheet.remove(rule);
    // Text left over after removing every rule would be a stray fragment outside any rule.
    QCOMPARE(sheet.trimmed(), QString());
    // The selectors must also appear in the listed order, and a comma-separated selector list
    // would count as a single entry.
    QCOMPARE(selectors, expected);
}

void TestMainWindowForm::styleSheetColours_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QRectF>("region"); // of the widget, in fractions of its size; null: a group box's title
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("present");

    // Fractions of the widget's width and height: the left 30 percent, the right 30 percent, or
    // the whole widget.
    const QRectF whole(0, 0, 1, 1);
    const QRectF leftEnd(0, 0, 0.3, 1);
    const QRectF rightEnd(0.7, 0, 0.3, 1);
    const QColor darkOrange(0xff, 0x8c, 0x00);
    QTest::newRow("readout digits dark green") << QByteArray("lcdNumberDigits") << whole << QColor(0x00, 0x64, 0x00) << true;
    QTest::newRow("VU bar yellow") << QByteArray("progressBarVu") << whole << QColor(Qt::yellow) << true;
    QTest::newRow("VU bar dark orange") << QByteArray("progressBarVu") << whole << darkOrange << true;
    QTest::newRow("VU bar on black") << QByteArray("progressBarVu") << whole << QColor(Qt::black) << true;
    // The threshold value 90 sits midway in its 60 to 120 range, so the handle is near the middle.
    // The left 30 percent lies wholly on the sub-page side and the right 30 percent on the
    // add-page side.
    QTest::newRow("threshold green below handle") << QByteArray("horizontalSliderGreenRedThreshold") << leftEnd << QColor(0x00, 0x80, 0x00) << true;
    QTest::newRow("threshold not red below handle") << QByteArray("horizontalSliderGreenRedThreshold") << leftEnd << QColor(Qt::red) << false;
    QTest::newRow("threshold red above handle") << QByteArray("horizontalSliderGreenRedThreshold") << rightEnd << QColor(Qt::red) << true;
    QTest::newRow("correction not green") << QByteArray("horizontalSliderMicCorrection") << whole << QColor(0x00, 0x80, 0x00) << false;
    QTest::newRow("correction orange") << QByteArray("horizontalSliderMicCorrection") << whole << darkOrange << true;
    QTest::newRow("push button green") << QByteArray("pushButtonLamptest") << whole << QColor(0x00, 0x80, 0x00) << true;
    // groupBoxLimiterFunction is disabled (see widgetProperties), so the QGroupBox:disabled rule
    // applies to it. The enabled groupBox_6 shows the same title without that rule.
    QTest::newRow("disabled group title white") << QByteArray("groupBoxLimiterFunction") << QRectF() << QColor(Qt::white) << true;
    QTest::newRow("enabled group title not white") << QByteArray("groupBox_6") << QRectF() << QColor(Qt::white) << false;
    QTest::newRow("control panel light grey") << QByteArray("frameControlPanel") << whole << QColor(0xd3, 0xd3, 0xd3) << true;
}

void TestMainWindowForm::styleSheetColours()
{
    QFETCH(QByteArray, name);
    QFETCH(QRectF, region);
    QFETCH(QColor, colour);
    QFETCH(bool, present);

    // Showing the window first ensures the widgets have their final sizes and are painted with the
    // style sheet.
    showWindow();
    QWidget *target = widget(name.constData());
    QVERIFY(target);
    const QSize size = target->size();
    // Example: rightEnd on a 300-pixel-wide slider gives the rectangle x = 210, width = 90, over
    // the full height.
    const QRect area = region.isNull()
        ? groupBoxTitleRect(qobject_cast<QGroupBox *>(target))
        : QRect(qRound(region.x() * size.width()), qRound(region.y() * size.height()),
                qRound(region.width() * size.width()), qRound(region.height() * size.height()));
    // An empty area would grab an empty image, and the "absent" rows would then pass without
    // looking at any pixel.
    QVERIFY(!area.isEmpty());
    // Grabbed from the window, so that what lies behind the widget shows.
    const QImage image = m_window->grab(QRect(target->mapTo(m_window.get(), area.topLeft()), area.size())).toImage();
    QVERIFY(!image.isNull());
    // A per-channel allowance of 24 lets small shading and antialiasing differences still match
    // the named colour.
    constexpr int kTolerance = 24;
    QCOMPARE(hasColour(image, colour, kTolerance), present);
}

// Renders the form for a look by eye; the picture is not compared.
void TestMainWindowForm::screenshot()
{
    showWindow();
    const QImage image = m_window->grab().toImage();
    // The grab is in device pixels. Dividing by the pixel ratio gives the logical size, for
    // example 1276×1628 at ratio 2 gives 638×814.
    QCOMPARE(image.size() / image.devicePixelRatio(), m_window->size());
    // The directory comes from the KM90_SCREENSHOT_DIR macro, which must be defined when this file
    // is compiled.
    const QString path = QDir(QStringLiteral(KM90_SCREENSHOT_DIR)).filePath(QStringLiteral("MainWindowForm.png"));
    // Saving fails if the directory does not exist or cannot be written; the failure message shows
    // the path.
    QVERIFY2(image.save(path), qPrintable(path));
}

// QTEST_MAIN supplies main(), creates the application object and runs every private slot of the
// class. The moc include is needed because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestMainWindowForm)
#include "TestMainWindowForm.moc"
