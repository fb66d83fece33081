// Tests of the embedded application icon and of the files it is made from.

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QResource>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <algorithm>

namespace {

const QString kIconPath = QStringLiteral(":/icons/res/ApplicationIcon.ico");
// 766 = 6-byte file header + one 16-byte directory entry + the 744-byte image.
constexpr qint64 kIconFileSize = 766;
// 744 = 40-byte bitmap header + 16 palette entries of 4 bytes (64) + 32 rows of 16 bytes of 4-bit
// pixels (512) + 32 rows of 4 bytes of 1-bit mask (128).
constexpr int kIconImageSize = 744;
constexpr int kIconEdgePixels = 32;

// The standard 16-colour palette.
const QRgb kPalette[16] = {
    qRgb(0x00, 0x00, 0x00), qRgb(0x80, 0x00, 0x00), qRgb(0x00, 0x80, 0x00), qRgb(0x80, 0x80, 0x00),
    qRgb(0x00, 0x00, 0x80), qRgb(0x80, 0x00, 0x80), qRgb(0x00, 0x80, 0x80), qRgb(0xC0, 0xC0, 0xC0),
    qRgb(0x80, 0x80, 0x80), qRgb(0xFF, 0x00, 0x00), qRgb(0x00, 0xFF, 0x00), qRgb(0xFF, 0xFF, 0x00),
    qRgb(0x00, 0x00, 0xFF), qRgb(0xFF, 0x00, 0xFF), qRgb(0x00, 0xFF, 0xFF), qRgb(0xFF, 0xFF, 0xFF),
};

// A missing or unreadable file gives an empty array, which then fails the size and equality checks
// that follow.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Reads little-endian, as ICO fields are stored; callers check the file size first, so every
// offset used, at most 38 + 4, stays inside the data.
quint16 u16(const QByteArray &data, int at) { return qFromLittleEndian<quint16>(data.constData() + at); }
quint32 u32(const QByteArray &data, int at) { return qFromLittleEndian<quint32>(data.constData() + at); }

} // namespace

class TestApplicationIcon : public QObject
{
    Q_OBJECT

private slots:
    void resourceTree();
    void storedZlibCompressed();
    void fileLayout_data();
    void fileLayout();
    void decodesAs32By32();
    void standardPaletteWithTransparentCorners();
    void desktopIconIsSamePicture();
    void filesMatchTheirScript();
};

// entryList lists only direct children, so each level of the resource tree must hold exactly this
// one entry.
void TestApplicationIcon::resourceTree()
{
    QCOMPARE(QDir(QStringLiteral(":/icons")).entryList(), QStringList{QStringLiteral("res")});
    QCOMPARE(QDir(QStringLiteral(":/icons/res")).entryList(), QStringList{QStringLiteral("ApplicationIcon.ico")});
}

void TestApplicationIcon::storedZlibCompressed()
{
    const QResource resource(kIconPath);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::ZlibCompression);
    QCOMPARE(resource.uncompressedSize(), kIconFileSize);
    // A stored size below 766 shows that the resource data is smaller than the file it expands to.
    QVERIFY(resource.size() < kIconFileSize);
    // Reading through QFile gives the uncompressed bytes, so the full 766 must come back.
    QCOMPARE(readAll(kIconPath).size(), kIconFileSize);
}

// The header, the directory entry and the bitmap header of one 32 by 32,
// 4-bit image.
void TestApplicationIcon::fileLayout_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<quint32>("expected");

    QTest::newRow("reserved") << 0 << 2 << 0u;
    QTest::newRow("type icon") << 2 << 2 << 1u;
    QTest::newRow("one image") << 4 << 2 << 1u;
    QTest::newRow("entry width") << 6 << 1 << 32u;
    QTest::newRow("entry height") << 7 << 1 << 32u;
    QTest::newRow("entry colours") << 8 << 1 << 16u;
    QTest::newRow("entry reserved") << 9 << 1 << 0u;
    QTest::newRow("entry planes") << 10 << 2 << 1u;
    QTest::newRow("entry bits per pixel") << 12 << 2 << 4u;
    QTest::newRow("entry image bytes") << 14 << 4 << quint32(kIconImageSize);
    // 22 = the 6-byte header + the one 16-byte directory entry, so the image follows right after
    // them.
    QTest::newRow("entry image offset") << 18 << 4 << 22u;
    QTest::newRow("bitmap header size") << 22 << 4 << 40u;
    QTest::newRow("bitmap width") << 26 << 4 << 32u;
    // In an ICO bitmap, the height counts the colour image and the transparency mask stacked on
    // each other: 2 × 32 = 64.
    QTest::newRow("bitmap height, both masks") << 30 << 4 << 64u;
    QTest::newRow("bitmap planes") << 34 << 2 << 1u;
    QTest::newRow("bitmap bits per pixel") << 36 << 2 << 4u;
    QTest::newRow("bitmap uncompressed") << 38 << 4 << 0u;
}

void TestApplicationIcon::fileLayout()
{
    QFETCH(int, offset);
    QFETCH(int, bytes);
    QFETCH(quint32, expected);
    const QByteArray data = readAll(kIconPath);
    QCOMPARE(data.size(), kIconFileSize);
    // The row's byte count picks the width; one-byte fields go through quint8, so values above 127
    // cannot turn negative through a signed char.
    const quint32 value = bytes == 1 ? quint8(data.at(offset)) : bytes == 2 ? u16(data, offset) : u32(data, offset);
    QCOMPARE(value, expected);
}

void TestApplicationIcon::decodesAs32By32()
{
    QImageReader reader(kIconPath);
    QCOMPARE(reader.format(), QByteArray("ico"));
    // Exactly one image, which matches the count of 1 in the header.
    QCOMPARE(reader.imageCount(), 1);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), QSize(kIconEdgePixels, kIconEdgePixels));

    const QIcon icon(kIconPath);
    // Only the 32 × 32 size is offered, so no scaled copies are listed.
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(kIconEdgePixels, kIconEdgePixels)});
    QVERIFY(!icon.pixmap(kIconEdgePixels).isNull());
}

void TestApplicationIcon::standardPaletteWithTransparentCorners()
{
    const QImage image = QImage(kIconPath).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(kIconEdgePixels, kIconEdgePixels));
    // The mask must make the top-left and bottom-right corners fully transparent and the centre
    // fully opaque.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(kIconEdgePixels - 1, kIconEdgePixels - 1)), 0);
    QCOMPARE(qAlpha(image.pixel(kIconEdgePixels / 2, kIconEdgePixels / 2)), 255);

    const QRgb *const paletteEnd = kPalette + 16;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Pixels hidden by the mask are skipped; every other pixel must be fully opaque and,
            // with alpha stripped, one of the 16 palette colours.
            if (qAlpha(pixel) == 0)
                continue;
            QCOMPARE(qAlpha(pixel), 255);
            // On failure, the message names the pixel's coordinates.
            QVERIFY2(std::find(kPalette, paletteEnd, qRgb(qRed(pixel), qGreen(pixel), qBlue(pixel))) != paletteEnd,
                     qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
        }
    }
}

// The desktop's icon theme gets a PNG of the same picture.
void TestApplicationIcon::desktopIconIsSamePicture()
{
    const QImage png(QStringLiteral(KM90_RES_DIR "/km90.png"));
    QVERIFY(!png.isNull());
    // Both images are converted to one format first, so only size and pixels are compared, not how
    // each file stores them.
    QCOMPARE(png.convertToFormat(QImage::Format_ARGB32),
             QImage(kIconPath).convertToFormat(QImage::Format_ARGB32));
}

// The committed icon files are what res/make-icon.py draws.
void TestApplicationIcon::filesMatchTheirScript()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // QSKIP returns from the test and marks it as skipped, not failed.
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QProcess script;
    script.start(python, {QStringLiteral(KM90_RES_DIR "/make-icon.py"), out.path()});
    // Waits up to 30 seconds, so a script that hangs fails here instead of stalling the run.
    QVERIFY(script.waitForFinished(30000));
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());

    for (const QString &name : {QStringLiteral("ApplicationIcon.ico"), QStringLiteral("km90.png")}) {
        const QByteArray committed = readAll(QStringLiteral(KM90_RES_DIR "/") + name);
        // This check keeps two missing files from comparing equal below, because both would read
        // as empty.
        QVERIFY2(!committed.isEmpty(), qPrintable(name));
        QVERIFY2(readAll(out.filePath(name)) == committed, qPrintable(name));
    }
    // Also ties the generated icon to the copy built into the resources, which the earlier tests
    // check only by size and layout.
    QCOMPARE(readAll(out.filePath(QStringLiteral("ApplicationIcon.ico"))), readAll(kIconPath));
}

QTEST_MAIN(TestApplicationIcon)
#include "TestApplicationIcon.moc"
