// Hand-offs inside Qt that ThreadSanitizer cannot follow and no
// suppression could name: every frame of those races lies in functions
// that Qt does not export.
//
// Debian's Qt is not built with ThreadSanitizer; its QMutex, QSemaphore and
// thread pool wait on futexes that ThreadSanitizer cannot see. Each
// function below stands in for Qt Core's own in the thread build (the
// dynamic linker prefers the executable's definition): it tells
// ThreadSanitizer of the ordering that the original guarantees, or gives
// tests/tsan.supp a frame to name. Calls from inside Qt Core do not come
// here.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <dlfcn.h>

#include <functional>
#include <thread>
#include <utility>

extern "C" {
void __tsan_acquire(void *pAddress);
void __tsan_release(void *pAddress);
// Referenced by the link option that pulls this file into every executable.
extern const int km90_sanitizer_hooks = 1;
}

namespace {

// Qt Core's own definition of pSymbol.
template <typename Function>
Function Original(const char *pSymbol)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, pSymbol));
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

} // namespace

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

// What a thread did in its event loop comes before the end of a wait for
// that thread: QThread::wait returns true only once the thread has ended.
// A wait that blocks is seen through Qt's condition variable, but one that
// finds the thread ended already takes only a futex lock. Qt D-Bus's
// connection thread runs this way (exec, then wait at exit), and Qt Core's
// tables that it filled are freed after the wait.
int QThread::exec()
{
    static const auto pExec = Original<int (*)(QThread *)>("_ZN7QThread4execEv");
    const int Code = pExec(this);
    __tsan_release(this);
    return Code;
}

bool QThread::wait(QDeadlineTimer Deadline)
{
    static const auto pWait = Original<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool bEnded = pWait(this, Deadline);
    if (bEnded)
        __tsan_acquire(this);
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
