// A data race on purpose, for tst_PlantedFindings: a queued signal's
// argument, an object of ours, is written by a third thread while the
// emitting thread's queued emission copies it (Qt's meta-type copy). The
// receiver lives on the main thread. Nothing orders the write and the
// copy; the flag between them is relaxed, so it only makes the copy come
// after the write in time. ThreadSanitizer must report the race and end
// the program; "went on" on stdout says it did not.

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <thread>

struct CPlantedArgument
{
    int m_Values[4] = {};
};
Q_DECLARE_METATYPE(CPlantedArgument)

class CPlantedEmitter : public QObject
{
    Q_OBJECT

signals:
    // By reference, so that Qt's queued copy reads the caller's object.
    void sig_Argument(const CPlantedArgument &Argument);
};

namespace {
CPlantedArgument Argument;
std::atomic<bool> bWritten{false};
}

int main(int argc, char **argv)
{
    QCoreApplication Application(argc, argv);
    qRegisterMetaType<CPlantedArgument>();
    CPlantedEmitter Emitter;
    int Received = 0;
    QObject::connect(&Emitter, &CPlantedEmitter::sig_Argument, &Application,
                     [&Received](const CPlantedArgument &Copy) {
                         Received = Copy.m_Values[0];
                         QCoreApplication::quit();
                     });

    std::thread Writer([] {
        for (int &Value : Argument.m_Values)
            Value = 1;
        bWritten.store(true, std::memory_order_relaxed);
    });
    std::thread Sender([&Emitter] {
        while (!bWritten.load(std::memory_order_relaxed))
            std::this_thread::yield();
        emit Emitter.sig_Argument(Argument);
    });
    Application.exec();
    Writer.join();
    Sender.join();
    std::printf("went on: received %d\n", Received);
    return 0;
}

#include "PlantedQueuedArgumentRace.moc"
