// A data race on purpose, for tst_PlantedFindings: one thread wakes a
// QWaitCondition of ours while another destroys it. Nothing orders the
// two; the flag between them is relaxed, so it only makes the destruction
// come after the wake in time. ThreadSanitizer must report the race and
// end the program; "went on" on stdout says it did not.

#include <QWaitCondition>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

QWaitCondition *pCondition = nullptr;
std::atomic<bool> bWoken{false};

__attribute__((noinline)) void Wake()
{
    pCondition->wakeAll();
}

__attribute__((noinline)) void Destroy()
{
    delete pCondition;
}

} // namespace

int main()
{
    pCondition = new QWaitCondition;
    std::thread Waker([] {
        Wake();
        bWoken.store(true, std::memory_order_relaxed);
    });
    std::thread Destroyer([] {
        while (!bWoken.load(std::memory_order_relaxed))
            std::this_thread::yield();
        Destroy();
        std::printf("went on: destroyed\n");
    });
    Waker.join();
    Destroyer.join();
    return 0;
}
