// A data race on purpose, for tst_PlantedFindings: one thread writes a
// buffer of ours while another copies it into a QByteArray (the copy is
// Qt Core's memcpy). Nothing orders the two; the flag between them is
// relaxed, so it only makes the copy come after the write in time.
// ThreadSanitizer must report the race and end the program; "went on" on
// stdout says it did not.

#include <QByteArray>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {
char Buffer[64];
std::atomic<bool> bWritten{false};
}

int main()
{
    std::thread Writer([] {
        for (char &Byte : Buffer)
            Byte = 'w';
        bWritten.store(true, std::memory_order_relaxed);
    });
    std::thread Copier([] {
        while (!bWritten.load(std::memory_order_relaxed))
            std::this_thread::yield();
        const QByteArray Copy(Buffer, sizeof Buffer);
        std::printf("went on: %lld bytes\n", static_cast<long long>(Copy.size()));
    });
    Writer.join();
    Copier.join();
    return 0;
}
