// For planted races with a thread that has ended: waits for a thread's
// end through the kernel alone, so that ThreadSanitizer sees no ordering
// with it (a join would be one).

#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

// The kernel's id of the calling thread.
inline pid_t CurrentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Returns once the thread with kernel id Tid has ended.
inline void WaitUntilEnded(pid_t Tid)
{
    while (syscall(SYS_tgkill, getpid(), Tid, 0) == 0)
        std::this_thread::yield();
}
