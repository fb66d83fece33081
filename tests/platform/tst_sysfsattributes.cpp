// The sysfs and uevent parsers: what the kernel writes, the same without
// the newline, and files that are cut, padded, overlong or garbage. Every
// input is handed over in a buffer of exactly its length, so that
// AddressSanitizer sees any read past it; a failed parse must leave the
// outputs as they were.

#include "SysfsAttributes.h"

#include <QTest>

#include <string>
#include <vector>

namespace {

// Owns an exact-size copy of the bytes and views it.
class ExactBuffer
{
public:
    // A vector sized to the bytes' length puts the view's end at the allocation's end. A
    // QByteArray keeps a terminating NUL after its data, which would hide a one-byte overread.
    explicit ExactBuffer(const QByteArray& bytes) : m_Bytes(bytes.begin(), bytes.end()) {}
    // The view is valid only while this ExactBuffer lives. Each test keeps the buffer on the stack
    // for the whole parse call.
    std::string_view View() const { return {m_Bytes.data(), m_Bytes.size()}; }

private:
    std::vector<char> m_Bytes;
};

// Only this text and its chopped form start with "DRIVER=". Those are the rows for which hidUevent
// also checks the driver and phys fields.
const QByteArray KERNEL_HID_UEVENT = "DRIVER=hid-generic\n"
                                     "HID_ID=0003:00007A3C:00000011\n"
                                     "HID_NAME=KAVRO KM-90\n"
                                     "HID_PHYS=usb-0000:00:14.0-2/input0\n"
                                     "HID_UNIQ=KM90-03-4711\n"
                                     "MODALIAS=hid:b0003g0001v00007A3Cp00000011\n";

// Numeric outputs are preset to this before each parse, and a failed parse must leave it there. It
// differs from every value the good rows expect.
constexpr std::uint32_t SENTINEL = 0xDEADBEEF;

} // namespace

class TestSysfsAttributes : public QObject
{
    Q_OBJECT

private slots:
    void hidUevent_data();
    void hidUevent();
    void ueventValue_data();
    void ueventValue();
    void numbers_data();
    void numbers();
    void devNumbers_data();
    void devNumbers();
    void strings_data();
    void strings();
};

void TestSysfsAttributes::hidUevent_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("bus");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("uniq");

    // A lone HID_ID line, whose three colon-separated hexadecimal fields give bus 3, vendor 0x7A3C
    // and product 0x11. The rows built on it expect these three numbers.
    const QByteArray id = "HID_ID=0003:00007A3C:00000011\n";
    QTest::newRow("as the kernel writes it") << KERNEL_HID_UEVENT << true << 3 << 0x7A3C << 0x11
                                             << "KAVRO KM-90" << "KM90-03-4711";
    QTest::newRow("no final newline") << KERNEL_HID_UEVENT.chopped(1) << true << 3 << 0x7A3C << 0x11
                                      << "KAVRO KM-90" << "KM90-03-4711";
    // The fields may be shorter and in lower case: "046d" gives 0x046D and "c52b" gives 0xC52B.
    // Without a HID_UNIQ line, uniq comes back empty.
    QTest::newRow("short lower-case fields") << QByteArray("HID_ID=5:046d:c52b\nHID_NAME=x\n") << true
                                             << 5 << 0x046D << 0xC52B << "x" << "";
    QTest::newRow("only HID_ID") << id << true << 3 << 0x7A3C << 0x11 << "" << "";
    QTest::newRow("empty HID_UNIQ") << id + "HID_UNIQ=\n" << true << 3 << 0x7A3C << 0x11 << "" << "";
    QTest::newRow("blank lines") << "\n" + id + "\n\n" << true << 3 << 0x7A3C << 0x11 << "" << "";
    // A value of 255 bytes is the longest accepted; the 256-byte row below fails.
    QTest::newRow("name of 255 bytes") << id + "HID_NAME=" + QByteArray(255, 'n') + "\n" << true << 3
                                       << 0x7A3C << 0x11 << QString(255, 'n') << "";

    // Failing rows fill the unused columns with zeros and empty strings. hidUevent returns before
    // fetching them.
    auto bad = [](const char* row, const QByteArray& contents) {
        QTest::newRow(row) << contents << false << 0 << 0 << 0 << "" << "";
    };
    bad("empty", "");
    bad("no HID_ID", "HID_NAME=KAVRO KM-90\nHID_UNIQ=1\n");
    bad("HID_ID of two fields", "HID_ID=0003:00007A3C\n");
    bad("HID_ID of four fields", "HID_ID=0003:00007A3C:00000011:0\n");
    bad("HID_ID ends in a colon", "HID_ID=0003:00007A3C:00000011:\n");
    bad("HID_ID empty field", "HID_ID=0003::00000011\n");
    // 00017A3C fits eight digits but not 16 bits, while the nine-digit row holds a value that
    // fits. So digit count and range are each checked on their own.
    bad("vendor beyond 16 bits", "HID_ID=0003:00017A3C:00000011\n");
    bad("nine digits", "HID_ID=0003:000007A3C:00000011\n");
    bad("not hexadecimal", "HID_ID=0003:00007A3G:00000011\n");
    bad("space after =", "HID_ID= 0003:00007A3C:00000011\n");
    bad("carriage return", "HID_ID=0003:00007A3C:00000011\r\n");
    bad("line without =", id + "garbage\n");
    bad("line without key", id + "=x\n");
    // A key may appear only once; a repeated line fails even when its value is the same.
    bad("HID_ID twice", id + id);
    bad("HID_NAME twice", id + "HID_NAME=a\nHID_NAME=b\n");
    // The explicit length of 13 keeps the embedded NUL, where the const char* constructor would
    // stop at it.
    bad("NUL inside", id + QByteArray("HID_NAME=a\0b\n", 13));
    bad("value of 256 bytes", id + "HID_NAME=" + QByteArray(256, 'n') + "\n");
    // 1100 lines of 4 bytes after the 30-byte HID_ID line make 4430 bytes, more than a 4096-byte
    // page.
    bad("over a page", id + QByteArray("X=1\n").repeated(1100));
}

void TestSysfsAttributes::hidUevent()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, ok);
    const ExactBuffer buffer(contents);

    // vendorId and name are preset so a failed parse can be seen to leave the struct untouched.
    // The other fields are not checked on failure.
    hid_uevent_t uevent;
    uevent.vendorId = 0x1234;
    uevent.name = "untouched";
    QCOMPARE(ParseHidUevent(buffer.View(), &uevent), ok);
    if (!ok) {
        QCOMPARE(uevent.vendorId, std::uint16_t(0x1234));
        QCOMPARE(uevent.name, std::string("untouched"));
        return;
    }
    QFETCH(int, bus);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, name);
    QFETCH(QString, uniq);
    QCOMPARE(int(uevent.bus), bus);
    QCOMPARE(int(uevent.vendorId), vendor);
    QCOMPARE(int(uevent.productId), product);
    QCOMPARE(QString::fromStdString(uevent.name), name);
    QCOMPARE(QString::fromStdString(uevent.uniq), uniq);
    // Only the rows holding the kernel text carry DRIVER and HID_PHYS lines.
    if (contents.startsWith("DRIVER=")) {
        QCOMPARE(uevent.driver, std::string("hid-generic"));
        QCOMPARE(uevent.phys, std::string("usb-0000:00:14.0-2/input0"));
    }
}

void TestSysfsAttributes::ueventValue_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("value");

    // A device node's uevent. Values come back as raw text, so MINOR yields the string "0".
    const QByteArray node = "MAJOR=243\nMINOR=0\nDEVNAME=hidraw0\n";
    QTest::newRow("DEVNAME") << node << QByteArray("DEVNAME") << true << QByteArray("hidraw0");
    QTest::newRow("MINOR") << node << QByteArray("MINOR") << true << QByteArray("0");
    QTest::newRow("last line without newline") << node.chopped(1) << QByteArray("DEVNAME") << true
                                               << QByteArray("hidraw0");
    // Only the first '=' on a line separates key from value; the rest belongs to the value.
    QTest::newRow("value with =") << QByteArray("A=b=c\n") << QByteArray("A") << true << QByteArray("b=c");
    QTest::newRow("missing") << node << QByteArray("DEVTYPE") << false << QByteArray();
    // Keys match whole, so MAJ does not find MAJOR.
    QTest::newRow("prefix of a key") << node << QByteArray("MAJ") << false << QByteArray();
    QTest::newRow("empty key") << QByteArray("=x\n") << QByteArray() << false << QByteArray();
    // The malformed line comes after DEVNAME, yet the lookup still fails: the whole file must be
    // well formed, not just the part before the match.
    QTest::newRow("garbage after the key") << node + "junk\n" << QByteArray("DEVNAME") << false << QByteArray();
}

void TestSysfsAttributes::ueventValue()
{
    QFETCH(QByteArray, contents);
    QFETCH(QByteArray, key);
    QFETCH(bool, ok);
    QFETCH(QByteArray, value);
    const ExactBuffer buffer(contents);
    // The key also gets an exact-size buffer, so a comparison that reads past the key's end is
    // caught as well.
    const ExactBuffer keyBuffer(key);

    // On failure the output must keep this text.
    std::string found = "untouched";
    QCOMPARE(FindUeventValue(buffer.View(), keyBuffer.View(), &found), ok);
    QCOMPARE(QByteArray::fromStdString(found), ok ? value : QByteArray("untouched"));
}

void TestSysfsAttributes::numbers_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<quint32>("maxValue");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("value");

    QTest::newRow("idVendor") << QByteArray("7a3c\n") << true << 0xFFFFu << true << 0x7A3Cu;
    QTest::newRow("upper case, no newline") << QByteArray("7A3C") << true << 0xFFFFu << true << 0x7A3Cu;
    QTest::newRow("bcdDevice") << QByteArray("0100\n") << true << 0xFFFFu << true << 0x100u;
    QTest::newRow("bInterfaceClass") << QByteArray("03\n") << true << 0xFFu << true << 3u;
    QTest::newRow("eight hex digits") << QByteArray("ffffffff\n") << true << 0xFFFFFFFFu << true << 0xFFFFFFFFu;
    // The decimal parser accepts leading spaces: " 1" gives 1. A file of spaces only still fails,
    // because it has no digits.
    QTest::newRow("bNumInterfaces") << QByteArray(" 1\n") << false << 0xFFu << true << 1u;
    QTest::newRow("devnum") << QByteArray("12\n") << false << 127u << true << 12u;
    // 4294967295 is the largest 32-bit value. One more, in "decimal past 32 bits", fails.
    QTest::newRow("largest decimal") << QByteArray("4294967295\n") << false << 0xFFFFFFFFu << true << 0xFFFFFFFFu;

    auto bad = [](const char* row, const QByteArray& contents, bool hex, quint32 maxValue) {
        QTest::newRow(row) << contents << hex << maxValue << false << 0u;
    };
    // 0x17A3C fits in 32 bits but exceeds maxValue 0xFFFF, so the limit comes from the argument,
    // not the type.
    bad("above the maximum", "17a3c\n", true, 0xFFFF);
    // Nine hex digits fail even though the value fits under 0xFFFFFFFF, so at most eight digits
    // are accepted.
    bad("nine hex digits", "000007a3c\n", true, 0xFFFFFFFF);
    bad("empty", "", true, 0xFFFF);
    bad("newline only", "\n", true, 0xFFFF);
    bad("spaces only", "  \n", false, 0xFF);
    // Only one trailing newline is stripped; a second one counts as an invalid character.
    bad("two newlines", "7a3c\n\n", true, 0xFFFF);
    bad("0x prefix", "0x7a3c\n", true, 0xFFFF);
    bad("trailing space", "7a3c \n", true, 0xFFFF);
    bad("sign", "-1\n", false, 0xFF);
    bad("decimal past 32 bits", "4294967296\n", false, 0xFFFFFFFF);
    // Eleven digits fail although the value is 1, so decimal input is capped at ten digits.
    bad("eleven decimal digits", "00000000001\n", false, 0xFFFFFFFF);
    bad("hex as decimal", "7a3c\n", false, 0xFFFFFFFF);
    // A length of 2 keeps the NUL after "1".
    bad("NUL", QByteArray("1\0", 2), false, 0xFF);
}

void TestSysfsAttributes::numbers()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, hex);
    QFETCH(quint32, maxValue);
    QFETCH(bool, ok);
    QFETCH(quint32, value);
    const ExactBuffer buffer(contents);

    std::uint32_t parsed = SENTINEL;
    // The hex column picks the parser, and both parsers share the maxValue bound and the
    // untouched-on-failure rule.
    const bool result = hex ? ParseHexAttribute(buffer.View(), maxValue, &parsed)
                            : ParseDecimalAttribute(buffer.View(), maxValue, &parsed);
    QCOMPARE(result, ok);
    QCOMPARE(parsed, ok ? value : SENTINEL);
}

void TestSysfsAttributes::devNumbers_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("major");
    QTest::addColumn<quint32>("minor");

    // Major and minor are decimal, separated by one colon. The largest row pins the limits 4095
    // and 1048575; one above either fails.
    QTest::newRow("hidraw0") << QByteArray("243:0\n") << true << 243u << 0u;
    QTest::newRow("no newline") << QByteArray("189:130") << true << 189u << 130u;
    QTest::newRow("largest") << QByteArray("4095:1048575\n") << true << 4095u << 1048575u;
    // Each failing text is also its row name. "f3:0" fails because the fields are decimal only,
    // and a space on either side of a number fails.
    for (const char* text : {"4096:0\n", "1:1048576\n", "243:\n", ":0\n", "243:0:1\n", "243 :0\n",
                             "243:0 \n", "f3:0\n", "243\n", ""})
        QTest::newRow(text) << QByteArray(text) << false << 0u << 0u;
}

void TestSysfsAttributes::devNumbers()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, ok);
    QFETCH(quint32, major);
    QFETCH(quint32, minor);
    const ExactBuffer buffer(contents);

    // On failure neither output may change, even when the major part alone would parse, as in
    // "243:\n".
    std::uint32_t parsedMajor = SENTINEL;
    std::uint32_t parsedMinor = SENTINEL;
    QCOMPARE(ParseDevNumbers(buffer.View(), &parsedMajor, &parsedMinor), ok);
    QCOMPARE(parsedMajor, ok ? major : SENTINEL);
    QCOMPARE(parsedMinor, ok ? minor : SENTINEL);
}

void TestSysfsAttributes::strings_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("value");

    // One trailing newline is stripped from the value. An empty file and a lone newline both yield
    // an empty string.
    QTest::newRow("manufacturer") << QByteArray("KAVRO\n") << true << QByteArray("KAVRO");
    QTest::newRow("no newline") << QByteArray("KM-90") << true << QByteArray("KM-90");
    QTest::newRow("empty string") << QByteArray("\n") << true << QByteArray();
    QTest::newRow("empty file") << QByteArray() << true << QByteArray();
    // 4095 bytes plus the newline fill a 4096-byte page and pass. One byte more, in "over a page",
    // fails.
    QTest::newRow("a page") << QByteArray(4095, 's') + "\n" << true << QByteArray(4095, 's');
    // A newline is allowed only as the last byte.
    QTest::newRow("two lines") << QByteArray("two\nlines\n") << false << QByteArray();
    QTest::newRow("NUL") << QByteArray("A\0B\n", 4) << false << QByteArray();
    QTest::newRow("over a page") << QByteArray(4096, 's') + "\n" << false << QByteArray();
}

void TestSysfsAttributes::strings()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, ok);
    QFETCH(QByteArray, value);
    const ExactBuffer buffer(contents);

    // On failure the output must keep this text.
    std::string parsed = "untouched";
    QCOMPARE(ParseStringAttribute(buffer.View(), &parsed), ok);
    QCOMPARE(QByteArray::fromStdString(parsed), ok ? value : QByteArray("untouched"));
}

QTEST_APPLESS_MAIN(TestSysfsAttributes)
#include "tst_sysfsattributes.moc"
