// A data race on purpose, for tst_PlantedFindings: a thread writes a heap
// object of ours and ends, never joined; the main thread then deletes the
// object. Nothing orders the write before the free: the flag between them
// is relaxed and the wait for the thread's end goes through the kernel, so
// they only make the delete come after the write, and after the thread's
// end, in time. ThreadSanitizer must report the race and end the program;
// "went on" on stdout says it did not.

#include "EndedThread.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

struct CPlantedObject
{
    int Value = 0;
};

std::atomic<pid_t> WriterId{0};

__attribute__((noinline)) void Write(CPlantedObject *pObject)
{
    pObject->Value = 1;
}

__attribute__((noinline)) void Destroy(CPlantedObject *pObject)
{
    delete pObject;
}

} // namespace

int main()
{
    auto *pObject = new CPlantedObject;
    std::thread Writer([pObject] {
        Write(pObject);
        WriterId.store(CurrentThreadId(), std::memory_order_relaxed);
    });
    Writer.detach();
    pid_t Id = 0;
    while (!(Id = WriterId.load(std::memory_order_relaxed)))
        std::this_thread::yield();
    WaitUntilEnded(Id);
    Destroy(pObject);
    std::printf("went on: destroyed\n");
    return 0;
}
