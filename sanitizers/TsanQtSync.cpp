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
//
// Nothing here keeps state in a function-local static. The guard of such a
// static is, to ThreadSanitizer, a release by the thread that first passes
// it and an acquire by every later one: everything that thread had done
// (a thread that ends frees its std::thread state through operator
// delete) would look ordered before everything any thread does after its
// next call of a stand-in, and races with it would go unreported. What a
// stand-in needs sits in relaxed atomics, which order nothing.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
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

// The definition of a symbol that this executable's stands in for: Qt
// Core's, or the sanitizer runtime's operator delete. Constant-initialized,
// so it is usable before any constructor has run; it looks the symbol up
// at load (ResolveOriginals) or, before that, on first use. Threads that
// look it up at once store the same address.
template <typename Function>
class COriginal
{
public:
    constexpr explicit COriginal(const char *pSymbol) : m_pSymbol(pSymbol) {}

    Function Get()
    {
        Function pFunction = m_Function.load(std::memory_order_relaxed);
        if (!pFunction) {
            pFunction = reinterpret_cast<Function>(dlsym(RTLD_NEXT, m_pSymbol));
            m_Function.store(pFunction, std::memory_order_relaxed);
        }
        return pFunction;
    }

private:
    const char *m_pSymbol;
    std::atomic<Function> m_Function{nullptr};
};

COriginal<void (*)(void *, std::size_t)> SizedDelete("_ZdlPvm");
COriginal<void (*)(void *)> UnsizedDelete("_ZdlPv");
COriginal<void (*)(QObject *, QEvent *, int)> OriginalPostEvent(
    "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
COriginal<void (*)(void *)> OriginalQuitAutomatically(
    "_ZN23QCoreApplicationPrivate17quitAutomaticallyEv");
using InvokeMethod = bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument,
                              QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                              QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                              QGenericArgument, QGenericArgument);
COriginal<InvokeMethod> OriginalInvokeMethod(
    "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_"
    "S7_S7_S7_S7_S7_S7_S7_S7_");
COriginal<void (*)(int, const QObject *, const char *)> OriginalSingleShot(
    "_ZN6QTimer10singleShotEiPK7QObjectPKc");
COriginal<void (*)(QSemaphore *, int)> OriginalRelease("_ZN10QSemaphore7releaseEi");
COriginal<void (*)(QSemaphore *, int)> OriginalAcquire("_ZN10QSemaphore7acquireEi");
COriginal<bool (*)(QSemaphore *, int)> OriginalTryAcquire("_ZN10QSemaphore10tryAcquireEi");
COriginal<bool (*)(QSemaphore *, int, int)> OriginalTryAcquireFor(
    "_ZN10QSemaphore10tryAcquireEii");
COriginal<bool (*)(QThread *, QDeadlineTimer)> OriginalWait("_ZN7QThread4waitE14QDeadlineTimer");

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

// FindThreadDone's answer once a first wait has asked; threads that ask
// at once each find the same.
constexpr std::ptrdiff_t ThreadDoneUnknown = -2;
std::atomic<std::ptrdiff_t> ThreadDoneOffset{ThreadDoneUnknown};

// Thread's wait condition for its end, or null where it was not found.
QWaitCondition *ThreadDone(QThread &Thread)
{
    std::ptrdiff_t Offset = ThreadDoneOffset.load(std::memory_order_relaxed);
    if (Offset == ThreadDoneUnknown) {
        Offset = FindThreadDone();
        ThreadDoneOffset.store(Offset, std::memory_order_relaxed);
    }
    if (Offset < 0)
        return nullptr;
    return reinterpret_cast<QWaitCondition *>(reinterpret_cast<char *>(CProbeThread::Private(Thread)) + Offset);
}

// Qt Core's QCoreApplication::postEvent. Built with ThreadSanitizer and not
// inlined, its entry records where in the stand-in below it was called.
__attribute__((noinline)) void PostEvent(QObject *pReceiver, QEvent *pEvent, int Priority)
{
    OriginalPostEvent.Get()(pReceiver, pEvent, Priority);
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

// The code of Qt Core's event queue (sendPostedEvents), found at load
// (ResolveOriginals); until then an empty range. The queue runs only once
// main has begun.
std::atomic<std::uintptr_t> QueueBegin{0};
std::atomic<std::uintptr_t> QueueSize{0};

void FindQueue()
{
    void *pFunction = dlsym(RTLD_DEFAULT, "_ZN23QCoreApplicationPrivate16sendPostedEventsEP7QObjectiP11QThreadData");
    Dl_info Info;
    void *pEntry = nullptr;
    if (pFunction && dladdr1(pFunction, &Info, &pEntry, RTLD_DL_SYMENT) && pEntry) {
        QueueBegin.store(std::uintptr_t(pFunction), std::memory_order_relaxed);
        QueueSize.store(static_cast<const ElfW(Sym) *>(pEntry)->st_size, std::memory_order_relaxed);
    }
}

bool InQueue(const void *pAddress)
{
    const std::uintptr_t Begin = QueueBegin.load(std::memory_order_relaxed);
    const std::uintptr_t Size = QueueSize.load(std::memory_order_relaxed);
    return Begin && std::uintptr_t(pAddress) - Begin < Size;
}

// Looks up every original while the process is still single-threaded.
__attribute__((constructor)) void ResolveOriginals()
{
    SizedDelete.Get();
    UnsizedDelete.Get();
    OriginalPostEvent.Get();
    OriginalQuitAutomatically.Get();
    OriginalInvokeMethod.Get();
    OriginalSingleShot.Get();
    OriginalRelease.Get();
    OriginalAcquire.Get();
    OriginalTryAcquire.Get();
    OriginalTryAcquireFor.Get();
    OriginalWait.Get();
    FindQueue();
}

// Runs Delete, unseen by ThreadSanitizer where Caller lies in Qt Core's
// event queue.
template <typename Delete>
void DeleteFrom(const void *pCaller, Delete &&Run)
{
    if (!InQueue(pCaller)) {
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
    DeleteFrom(__builtin_return_address(0), [&] { SizedDelete.Get()(pBlock, Size); });
}

void operator delete(void *pBlock) noexcept
{
    DeleteFrom(__builtin_return_address(0), [&] { UnsizedDelete.Get()(pBlock); });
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
    QtCorePostOnly([&] { OriginalQuitAutomatically.Get()(pApplicationPrivate); });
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
    const auto Call = [&] {
        return OriginalInvokeMethod.Get()(pObject, pMember, Type, Return, Value0, Value1, Value2, Value3, Value4,
                                          Value5, Value6, Value7, Value8, Value9);
    };
    return Type == Qt::QueuedConnection ? QtCorePostOnly(Call) : Call();
}

// A zero time-out by name is a queued call (Qt Widgets' line edit); any
// other makes a timer, forwarded as it stands.
void QTimer::singleShot(int Msec, const QObject *pReceiver, const char *pMember)
{
    const auto Call = [&] { OriginalSingleShot.Get()(Msec, pReceiver, pMember); };
    if (Msec == 0)
        QtCorePostOnly(Call);
    else
        Call();
}

// A semaphore orders what a thread did before a release before what
// another does after the acquire that takes it.
void QSemaphore::release(int n)
{
    __tsan_release(this);
    OriginalRelease.Get()(this, n);
}

void QSemaphore::acquire(int n)
{
    OriginalAcquire.Get()(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    const bool bAcquired = OriginalTryAcquire.Get()(this, n);
    if (bAcquired)
        __tsan_acquire(this);
    return bAcquired;
}

bool QSemaphore::tryAcquire(int n, int TimeoutMs)
{
    const bool bAcquired = OriginalTryAcquireFor.Get()(this, n, TimeoutMs);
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
    const bool bEnded = OriginalWait.Get()(this, Deadline);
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
