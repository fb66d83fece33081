// Hand-offs inside Qt that ThreadSanitizer cannot follow and no
// suppression could name without naming frames above code of ours too.
//
// Debian's Qt is not built with ThreadSanitizer; its QMutex, QSemaphore and
// thread pool wait on futexes that ThreadSanitizer cannot see. Each
// function below stands in for Qt Core's own (or, for operator delete, the
// runtime's) in the thread build (the dynamic linker prefers the
// executable's definition): it tells ThreadSanitizer of the ordering that
// the original guarantees, gives tests/tsan.supp a frame to name, or keeps
// from ThreadSanitizer one access of Qt's own to Qt's own memory that it
// cannot order. Calls from inside Qt Core to Qt Core do not come here; its
// calls of operator delete do.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

extern "C" {
void __tsan_acquire(void *pAddress);
void __tsan_release(void *pAddress);
std::size_t __sanitizer_get_allocated_size(const volatile void *pBlock);
int __sanitizer_get_ownership(const volatile void *pBlock);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
// Referenced by the link option that pulls this file into every executable.
extern const int km90_sanitizer_hooks = 1;
}

namespace {

// The definition of pSymbol that this executable's stands in for: Qt
// Core's, or the sanitizer runtime's operator delete.
template <typename Function>
Function Original(const char *pSymbol)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, pSymbol));
}

// The word at pAddress, read without telling ThreadSanitizer: Qt wrote it
// in code that ThreadSanitizer does not see.
template <typename Word>
__attribute__((no_sanitize("thread"))) Word ReadQtWord(const void *pAddress)
{
    return *static_cast<const Word *>(pAddress);
}

// The size of the heap block that Condition's private part takes.
std::size_t WaitConditionBlockSize(const QWaitCondition &Condition)
{
    static_assert(sizeof(QWaitCondition) == sizeof(void *), "a QWaitCondition is a pointer to its private part");
    return __sanitizer_get_allocated_size(ReadQtWord<void *>(&Condition));
}

// A QThread whose private part can be looked at.
class CProbeThread : public QThread
{
public:
    static QObjectData *Private(const QThread &Thread) { return (Thread.*&CProbeThread::d_ptr).data(); }
};

// Where a QThread's private part keeps its wait condition for the thread's
// end (thread_done), or -1. Qt 6.4 keeps it right after the thread's stack
// size and priority (two 32-bit fields): found on a probe thread by a
// stack size set on it, and taken only if it points to a block as big as
// a QWaitCondition's private part.
std::ptrdiff_t FindThreadDone()
{
    constexpr uint Mark = 0x4b4d3930;
    CProbeThread Probe;
    Probe.setStackSize(Mark);
    const auto *pPrivate = reinterpret_cast<const char *>(CProbeThread::Private(Probe));
    const std::size_t Size = __sanitizer_get_allocated_size(pPrivate);
    std::ptrdiff_t Found = -1;
    for (std::size_t Offset = 0; Offset + sizeof(uint) <= Size; Offset += alignof(uint)) {
        if (ReadQtWord<uint>(pPrivate + Offset) != Mark)
            continue;
        if (Found >= 0)
            return -1;
        Found = std::ptrdiff_t(Offset);
    }
    if (Found < 0)
        return -1;
    constexpr std::size_t Align = alignof(QWaitCondition);
    const std::size_t Offset = (std::size_t(Found) + 2 * sizeof(uint) + Align - 1) / Align * Align;
    if (Offset + sizeof(QWaitCondition) > Size)
        return -1;
    const QWaitCondition Own;
    const void *pCondition = ReadQtWord<void *>(pPrivate + Offset);
    if (!__sanitizer_get_ownership(pCondition)
        || __sanitizer_get_allocated_size(pCondition) != WaitConditionBlockSize(Own))
        return -1;
    return std::ptrdiff_t(Offset);
}

// Thread's wait condition for its end, or null where it was not found.
QWaitCondition *ThreadDone(QThread &Thread)
{
    static const std::ptrdiff_t Offset = FindThreadDone();
    if (Offset < 0)
        return nullptr;
    return reinterpret_cast<QWaitCondition *>(reinterpret_cast<char *>(CProbeThread::Private(Thread)) + Offset);
}

// Qt Core's QCoreApplication::postEvent. Built with ThreadSanitizer and not
// inlined, its entry records where in the stand-in below it was called.
__attribute__((noinline)) void PostEvent(QObject *pReceiver, QEvent *pEvent, int Priority)
{
    static const auto pPost = Original<void (*)(QObject *, QEvent *, int)>(
        "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    pPost(pReceiver, pEvent, Priority);
}

// Runs Call. Built with ThreadSanitizer and not inlined, its entry records
// where in its caller it was called, so that the caller is a frame of the
// stacks inside Call.
template <typename Call>
__attribute__((noinline)) auto Forward(Call &&Run)
{
    return Run();
}

// Runs Call, a call into Qt Core that only posts an event: no slot, no
// event handler and nothing else of anyone's runs inside it. It is a frame
// of every stack inside such a post, where tests/tsan.supp can match it.
template <typename Call>
__attribute__((noinline)) auto QtCorePostOnly(Call &&Run)
{
    return Forward(std::forward<Call>(Run));
}

// The code of an exported function, or an empty range.
struct CCode
{
    std::uintptr_t Begin = 0;
    std::uintptr_t End = 0;

    bool Contains(const void *pAddress) const
    {
        return std::uintptr_t(pAddress) >= Begin && std::uintptr_t(pAddress) < End;
    }
};

CCode FunctionCode(const char *pSymbol)
{
    CCode Code;
    void *pFunction = dlsym(RTLD_DEFAULT, pSymbol);
    Dl_info Info;
    void *pEntry = nullptr;
    if (pFunction && dladdr1(pFunction, &Info, &pEntry, RTLD_DL_SYMENT) && pEntry) {
        Code.Begin = std::uintptr_t(pFunction);
        Code.End = Code.Begin + static_cast<const ElfW(Sym) *>(pEntry)->st_size;
    }
    return Code;
}

// Runs Delete, unseen by ThreadSanitizer where Caller lies in Qt Core's
// event queue.
template <typename Delete>
void DeleteFrom(const void *pCaller, Delete &&Run)
{
    static const CCode Queue = FunctionCode("_ZN23QCoreApplicationPrivate16sendPostedEventsEP7QObjectiP11QThreadData");
    if (!Queue.Contains(pCaller)) {
        Run();
        return;
    }
    __tsan_ignore_thread_begin();
    Run();
    __tsan_ignore_thread_end();
}

} // namespace

// Qt Core's event queue deletes each event that it delivered, on the
// receiving thread; the posting thread allocated it, and Qt hands it over
// under its event list's mutex, which ThreadSanitizer cannot see. An event
// of a type of Qt's own ends in a deleting destructor that jumps here, so
// this is called straight from the queue: that free is not shown to
// ThreadSanitizer. The deleting destructor of an event type of ours calls
// this itself (not from the queue), and its destructor's own accesses are
// shown as any others.
void operator delete(void *pBlock, std::size_t Size) noexcept
{
    static const auto pDelete = Original<void (*)(void *, std::size_t)>("_ZdlPvm");
    DeleteFrom(__builtin_return_address(0), [&] { pDelete(pBlock, Size); });
}

void operator delete(void *pBlock) noexcept
{
    static const auto pDelete = Original<void (*)(void *)>("_ZdlPv");
    DeleteFrom(__builtin_return_address(0), [&] { pDelete(pBlock); });
}

// Only forwards, through PostEvent, so that QCoreApplication::postEvent is a
// frame of every stack inside a post made from outside Qt Core (Qt Widgets'
// update requests, our code), where tests/tsan.supp can match it. The
// append to the receiving thread's event list happens in functions that Qt
// does not export, under that list's mutex.
void QCoreApplication::postEvent(QObject *pReceiver, QEvent *pEvent, int Priority)
{
    PostEvent(pReceiver, pEvent, Priority);
}

// Qt Gui calls this when the last window closes; it only posts the
// application a quit event. No public header declares it.
void QuitAutomatically(void *pApplicationPrivate) __asm__("_ZN23QCoreApplicationPrivate17quitAutomaticallyEv");
void QuitAutomatically(void *pApplicationPrivate)
{
    static const auto pQuit = Original<void (*)(void *)>("_ZN23QCoreApplicationPrivate17quitAutomaticallyEv");
    QtCorePostOnly([&] { pQuit(pApplicationPrivate); });
}

// Qt Widgets and Qt Gui queue calls of their own private slots by name. A
// queued call only copies its arguments and posts; any other kind runs the
// slot, so it is forwarded as it stands.
bool QMetaObject::invokeMethod(QObject *pObject, const char *pMember, Qt::ConnectionType Type,
                               QGenericReturnArgument Return, QGenericArgument Value0, QGenericArgument Value1,
                               QGenericArgument Value2, QGenericArgument Value3, QGenericArgument Value4,
                               QGenericArgument Value5, QGenericArgument Value6, QGenericArgument Value7,
                               QGenericArgument Value8, QGenericArgument Value9)
{
    using Invoke = bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                            QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                            QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const auto pInvoke = Original<Invoke>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_"
        "S7_S7_S7_S7_S7_S7_S7_S7_");
    const auto Call = [&] {
        return pInvoke(pObject, pMember, Type, Return, Value0, Value1, Value2, Value3, Value4, Value5, Value6, Value7,
                       Value8, Value9);
    };
    return Type == Qt::QueuedConnection ? QtCorePostOnly(Call) : Call();
}

// A zero time-out by name is a queued call (Qt Widgets' line edit); any
// other makes a timer, forwarded as it stands.
void QTimer::singleShot(int Msec, const QObject *pReceiver, const char *pMember)
{
    static const auto pSingleShot =
        Original<void (*)(int, const QObject *, const char *)>("_ZN6QTimer10singleShotEiPK7QObjectPKc");
    const auto Call = [&] { pSingleShot(Msec, pReceiver, pMember); };
    if (Msec == 0)
        QtCorePostOnly(Call);
    else
        Call();
}

// A semaphore orders what a thread did before a release before what
// another does after the acquire that takes it.
void QSemaphore::release(int n)
{
    static const auto pRelease = Original<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    pRelease(this, n);
}

void QSemaphore::acquire(int n)
{
    static const auto pAcquire = Original<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    pAcquire(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static const auto pTryAcquire = Original<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool bAcquired = pTryAcquire(this, n);
    if (bAcquired)
        __tsan_acquire(this);
    return bAcquired;
}

bool QSemaphore::tryAcquire(int n, int TimeoutMs)
{
    static const auto pTryAcquire =
        Original<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool bAcquired = pTryAcquire(this, n, TimeoutMs);
    if (bAcquired)
        __tsan_acquire(this);
    return bAcquired;
}

// Everything a thread did comes before the end of a wait that says it has
// ended. Its last step is a wake of the QThread's wait condition for its
// end, under that condition's pthread mutex. A wait that blocks takes that
// mutex after the wake; one that finds the thread ended (Qt D-Bus's
// connection thread at exit, Qt Test's watchdog, ours after isFinished())
// takes only Qt's futex lock. A wake here takes the mutex in either case,
// so that ThreadSanitizer sees the thread's work before the wait's end,
// and its wake before the condition's destruction with the QThread.
// Nothing waits on the condition once the thread has ended.
bool QThread::wait(QDeadlineTimer Deadline)
{
    static const auto pWait = Original<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool bEnded = pWait(this, Deadline);
    if (bEnded) {
        if (QWaitCondition *pDone = ThreadDone(*this))
            pDone->wakeAll();
    }
    return bEnded;
}

// A task handed over as a function runs on a thread of its own, which
// ThreadSanitizer follows from its start; the pool's threads and queue are
// not used for it. Qt Gui waits for such tasks through a QSemaphore, never
// through the pool.
void QThreadPool::start(std::function<void()> Task, int)
{
    if (Task)
        std::thread(std::move(Task)).detach();
}

bool QThreadPool::tryStart(std::function<void()> Task)
{
    if (!Task)
        return false;
    start(std::move(Task));
    return true;
}
