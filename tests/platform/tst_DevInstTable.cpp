// The node numbers of the device model: drawn from the identity alone,
// collisions resolved upwards past 0 and the root's number, and an
// identity's number kept for good.
#include "platform/internal/DevInstTable.h"

#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace km90::platform;

namespace {

constexpr DEVINST kRoot = 1;

// "7#a" hashes to 7: lets a row say which identities collide.
std::uint32_t leading_number(const std::string& identity)
{
    return static_cast<std::uint32_t>(std::strtoul(identity.c_str(), nullptr, 10));
}

std::vector<DEVINST> numbers_of(DevInstTable& table, const QStringList& identities)
{
    std::vector<DEVINST> numbers;
    for (const QString& identity : identities)
        numbers.push_back(table.NumberOf(identity.toStdString()));
    return numbers;
}

} // namespace

class tst_DevInstTable : public QObject {
    Q_OBJECT

private slots:
    void collisions_data();
    void collisions();
    void sameInEveryTable();
};

void tst_DevInstTable::collisions_data()
{
    QTest::addColumn<QStringList>("identities");
    QTest::addColumn<std::vector<DEVINST>>("numbers");

    QTest::newRow("no collision") << QStringList{"7#a", "9#b"} << std::vector<DEVINST>{7, 9};
    QTest::newRow("next free number up") << QStringList{"7#a", "7#b", "8#c", "7#d"}
                                         << std::vector<DEVINST>{7, 8, 9, 10};
    QTest::newRow("an identity keeps its number") << QStringList{"7#a", "7#b", "7#a", "7#b"}
                                                  << std::vector<DEVINST>{7, 8, 7, 8};
    QTest::newRow("0 is no number") << QStringList{"0#a", "0#b"} << std::vector<DEVINST>{2, 3};
    QTest::newRow("the root's is taken") << QStringList{"1#a", "2#b"} << std::vector<DEVINST>{2, 3};
    QTest::newRow("past the top") << QStringList{"4294967295#a", "4294967295#b", "4294967294#c"}
                                  << std::vector<DEVINST>{0xFFFFFFFF, 2, 0xFFFFFFFE};
}

void tst_DevInstTable::collisions()
{
    QFETCH(QStringList, identities);
    QFETCH(std::vector<DEVINST>, numbers);
    DevInstTable table(kRoot, &leading_number);
    QCOMPARE(numbers_of(table, identities), numbers);
}

// The real hash: another table (another process) that met other identities
// first, and these in another order, gives them the same numbers, each
// one's hash, none 0 or the root's.
void tst_DevInstTable::sameInEveryTable()
{
    const QStringList identities = {QStringLiteral("hub 1"), QStringLiteral("hub 1, device 2"),
                                    QStringLiteral("hub 3")};
    DevInstTable first(kRoot);
    const std::vector<DEVINST> numbers = numbers_of(first, identities);

    DevInstTable second(kRoot);
    numbers_of(second, {QStringLiteral("hub 4"), QStringLiteral("hub 4, device 1"), QStringLiteral("hub 5")});
    QStringList reversed = identities;
    std::reverse(reversed.begin(), reversed.end());
    std::vector<DEVINST> again = numbers_of(second, reversed);
    std::reverse(again.begin(), again.end());
    QCOMPARE(again, numbers);

    for (int i = 0; i < identities.size(); ++i)
        QCOMPARE(numbers[std::size_t(i)], DevInstTable::HashIdentity(identities.at(i).toStdString()));
    const std::set<DEVINST> distinct(numbers.begin(), numbers.end());
    QCOMPARE(distinct.size(), numbers.size());
    QVERIFY(distinct.count(0) == 0 && distinct.count(kRoot) == 0);
}

QTEST_GUILESS_MAIN(tst_DevInstTable)
#include "tst_DevInstTable.moc"
