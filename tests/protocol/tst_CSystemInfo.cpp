/*
 * Checks how CSystemInfo interprets raw identity records. Each data row gives a record together
 * with the validity, versions, serial text and info text it must yield. Texts copies the row's
 * bytes straight into the object's public m_Data and compares every accessor, so the test relies
 * on that buffer being exactly DataLengthBytes long.
 */
#include "CSystemInfo.h"

#include <QByteArray>
#include <QTest>

#include <algorithm>

class TestSystemInfo : public QObject
{
    Q_OBJECT

private slots:
    void Texts_data();
    void Texts();
};

void TestSystemInfo::Texts_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("swVersion");
    QTest::addColumn<int>("hwVersion");
    QTest::addColumn<QString>("serialText");
    QTest::addColumn<QString>("infoText");

    // Serial number 345 is 0x0159, little-endian 59 01.
    QTest::newRow("layout 0")
        << QByteArray::fromHex("000C0A005901070500000000000000FF") << true << 12 << 10
        << "2009-07-00345" << "siv:\t0\t\tsw:\t1.2\nhw:\t1.0\t\tfeat.:\tstandard\nserial:\t20090700345";
    // A record judged invalid reports versions 0 and an all-zero serial text, while its info text
    // still shows the fields.
    QTest::newRow("layout 1")
        << QByteArray::fromHex("010C0A0059010705FFFFFFFFFFFFFFFF") << false << 0 << 0
        << "0000-00-00000" << "siv:\t1\t\tsw:\t1.2\nhw:\t1.0\t\tfeat.:\tstandard\nserial:\t20090700345";
    QTest::newRow("widest fields")
        << QByteArray::fromHex("00FF6300FFFF7BFF0000000000000000") << true << 255 << 99
        << "2259-123-65535" << "siv:\t0\t\tsw:\t25.5\nhw:\t9.9\t\tfeat.:\tstandard\nserial:\t225912365535";
    QTest::newRow("zeros")
        << QByteArray(16, '\0') << true << 0 << 0
        << "2004-00-00000" << "siv:\t0\t\tsw:\t0.0\nhw:\t0.0\t\tfeat.:\tstandard\nserial:\t20040000000";
}

void TestSystemInfo::Texts()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, valid);
    QFETCH(int, swVersion);
    QFETCH(int, hwVersion);
    QFETCH(QString, serialText);
    QFETCH(QString, infoText);

    CSystemInfo Info;
    // The size check comes before the copy, so a row of the wrong length fails here instead of
    // writing past m_Data.
    QCOMPARE(record.size(), CSystemInfo::DataLengthBytes);
    std::copy(record.cbegin(), record.cend(), Info.m_Data);

    QCOMPARE(Info.IsValid(), valid);
    QCOMPARE(int(Info.GetSwVersion()), swVersion);
    QCOMPARE(int(Info.GetHwVersion()), hwVersion);
    QCOMPARE(Info.GetSerialText(), serialText);
    QCOMPARE(Info.GetInfoText(), infoText);
}

QTEST_APPLESS_MAIN(TestSystemInfo)
#include "tst_CSystemInfo.moc"
