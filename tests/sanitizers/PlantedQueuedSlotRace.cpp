// A data race on purpose, for tst_PlantedFindings: a slot of ours that a
// queued call from a read thread reaches on the main thread writes memory
// that a third thread wrote. Nothing orders the two writes; the flag
// between them is relaxed, so it only makes the call come after the first
// write in time. ThreadSanitizer must report the race and end the program;
// "went on" on stdout says it did not.

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {
int Shared = 0;
std::atomic<bool> bWritten{false};
}

class CPlantedReceiver : public QObject
{
    Q_OBJECT

public slots:
    void slot_Report(int Value)
    {
        Shared = Value;
        QCoreApplication::quit();
    }
};

// Emits once its flag says that the other write is done, as a pipe's read
// thread hands a report to the main thread.
class CPlantedReadThread : public QThread
{
    Q_OBJECT

signals:
    void sig_Report(int Value);

protected:
    void run() override
    {
        while (!bWritten.load(std::memory_order_relaxed))
            std::this_thread::yield();
        emit sig_Report(2);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication Application(argc, argv);
    CPlantedReceiver Receiver;
    CPlantedReadThread ReadThread;
    QObject::connect(&ReadThread, &CPlantedReadThread::sig_Report, &Receiver, &CPlantedReceiver::slot_Report,
                     Qt::QueuedConnection);

    std::thread Writer([] {
        Shared = 1;
        bWritten.store(true, std::memory_order_relaxed);
    });
    ReadThread.start();
    Application.exec();
    Writer.join();
    ReadThread.wait();
    std::printf("went on: %d\n", Shared);
    return 0;
}

#include "PlantedQueuedSlotRace.moc"
