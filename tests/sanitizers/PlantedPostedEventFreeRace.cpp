// A data race on purpose, for tst_PlantedFindings: a thread posts an event
// of a type of ours to an object on the main thread and, while the
// receiver handles it, writes the event's member and ends. Qt's event queue
// then deletes the event on the main thread. Nothing orders the write
// before the free: the flags between them are relaxed and the wait for the
// thread's end goes through the kernel, so they only make the free come
// after the write, and after the thread's end, in time. ThreadSanitizer
// must report the race and end the program; "went on" on stdout says it
// did not.

#include "EndedThread.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

std::atomic<bool> bDelivering{false};
std::atomic<pid_t> PosterId{0};

class CPlantedEvent : public QEvent
{
public:
    CPlantedEvent() : QEvent(QEvent::User) {}
    int Value = 0;
};

__attribute__((noinline)) void Write(CPlantedEvent *pEvent)
{
    pEvent->Value = 1;
}

// While it handles the planted event, waits until the other thread has
// written it and ended, then quits the program.
class CPlantedReceiver : public QObject
{
public:
    bool event(QEvent *pEvent) override
    {
        if (pEvent->type() != QEvent::User)
            return QObject::event(pEvent);
        bDelivering.store(true, std::memory_order_relaxed);
        pid_t Id = 0;
        while (!(Id = PosterId.load(std::memory_order_relaxed)))
            std::this_thread::yield();
        WaitUntilEnded(Id);
        QCoreApplication::quit();
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication Application(argc, argv);
    CPlantedReceiver Receiver;

    std::thread Poster([&Receiver] {
        auto *pEvent = new CPlantedEvent;
        QCoreApplication::postEvent(&Receiver, pEvent);
        while (!bDelivering.load(std::memory_order_relaxed))
            std::this_thread::yield();
        Write(pEvent);
        PosterId.store(CurrentThreadId(), std::memory_order_relaxed);
    });
    Poster.detach();
    Application.exec();
    std::printf("went on: delivered\n");
    return 0;
}
