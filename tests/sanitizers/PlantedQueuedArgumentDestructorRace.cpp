// A data race on purpose, for tst_PlantedFindings: the destructor of a
// queued signal's argument, a type of ours, writes memory that a third
// thread wrote. Qt's copy of the argument is destroyed on the receiving
// (main) thread once the call is delivered. Nothing orders the two writes;
// the flag between them is relaxed, so it only makes the emission come
// after the first write in time. ThreadSanitizer must report the race and
// end the program; "went on" on stdout says it did not.

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {
int Released = 0;
std::atomic<bool> bWritten{false};
}

// Counts the copies that Qt made of it when they are destroyed.
struct CPlantedArgument
{
    CPlantedArgument() = default;
    CPlantedArgument(const CPlantedArgument &) : m_bCopy(true) {}
    CPlantedArgument &operator=(const CPlantedArgument &) = default;
    ~CPlantedArgument()
    {
        if (m_bCopy)
            ++Released;
    }

    bool m_bCopy = false;
};
Q_DECLARE_METATYPE(CPlantedArgument)

class CPlantedEmitter : public QObject
{
    Q_OBJECT

signals:
    void sig_Argument(const CPlantedArgument &Argument);
};

int main(int argc, char **argv)
{
    QCoreApplication Application(argc, argv);
    qRegisterMetaType<CPlantedArgument>();
    CPlantedEmitter Emitter;
    QObject::connect(&Emitter, &CPlantedEmitter::sig_Argument, &Application,
                     [](const CPlantedArgument &) { QCoreApplication::quit(); });

    std::thread Writer([] {
        Released = 0;
        bWritten.store(true, std::memory_order_relaxed);
    });
    std::thread Sender([&Emitter] {
        while (!bWritten.load(std::memory_order_relaxed))
            std::this_thread::yield();
        const CPlantedArgument Argument;
        emit Emitter.sig_Argument(Argument);
    });
    Application.exec();
    Writer.join();
    Sender.join();
    std::printf("went on: released %d\n", Released);
    return 0;
}

#include "PlantedQueuedArgumentDestructorRace.moc"
