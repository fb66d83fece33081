// A data race on purpose, for tst_PlantedFindings: the destructor of an
// event type of ours, posted from another thread to an object on the main
// thread, writes memory that a third thread wrote. Qt's event queue
// destroys the event on the main thread once it is delivered. Nothing
// orders the two writes; the flag between them is relaxed, so it only
// makes the post come after the first write in time. ThreadSanitizer must
// report the race and end the program; "went on" on stdout says it did
// not.

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int Delivered = 0;
std::atomic<bool> bWritten{false};

// Counts itself delivered when it is destroyed.
class CPlantedEvent : public QEvent
{
public:
    CPlantedEvent() : QEvent(QEvent::User) {}
    ~CPlantedEvent() override { ++Delivered; }
};

// Quits the program on the planted event.
class CPlantedReceiver : public QObject
{
public:
    bool event(QEvent *pEvent) override
    {
        if (pEvent->type() != QEvent::User)
            return QObject::event(pEvent);
        QCoreApplication::quit();
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication Application(argc, argv);
    CPlantedReceiver Receiver;

    std::thread Writer([] {
        Delivered = 0;
        bWritten.store(true, std::memory_order_relaxed);
    });
    std::thread Poster([&Receiver] {
        while (!bWritten.load(std::memory_order_relaxed))
            std::this_thread::yield();
        QCoreApplication::postEvent(&Receiver, new CPlantedEvent);
    });
    Application.exec();
    Writer.join();
    Poster.join();
    std::printf("went on: delivered %d\n", Delivered);
    return 0;
}
