/*
 * One process-wide table maps handles to windows under a single mutex, and each entry records the
 * thread id of every handler call in progress. Deliver records its call, runs the handler
 * unlocked, then drops the record and notifies. Remove erases the handle first, so no new delivery
 * can start, then waits until only its own thread's calls remain.
 */
#include "platform/internal/WindowTable.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace km90::platform {

namespace {

struct Entry {
    DeviceChangeWindow* pWindow = nullptr;
    std::vector<std::thread::id> delivering; // one per handler call running
};

struct Table {
    std::mutex mutex;
    std::condition_variable delivered;
    std::unordered_map<ULONG_PTR, std::shared_ptr<Entry>> windows;
    // Handles start here and step by two, so each new handle is larger than every earlier one.
    ULONG_PTR nextHandle = 0x10000;
};

Table& table()
{
    // The table is allocated and never deleted, so it stays usable while other static objects are
    // being destroyed.
    static auto* const pTable = new Table;
    return *pTable;
}

} // namespace

HWND WindowTable::Add(DeviceChangeWindow* pWindow)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const ULONG_PTR value = t.nextHandle;
    t.nextHandle += 2;
    auto pEntry = std::make_shared<Entry>();
    pEntry->pWindow = pWindow;
    t.windows.emplace(value, std::move(pEntry));
    return reinterpret_cast<HWND>(value);
}

void WindowTable::Remove(HWND hWnd)
{
    Table& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    const auto it = t.windows.find(reinterpret_cast<ULONG_PTR>(hWnd));
    if (it == t.windows.end())
        return;
    // Copying the entry keeps it alive after the erase, so the wait can still read its delivering
    // list; Deliver holds its own copy too.
    const std::shared_ptr<Entry> pEntry = it->second;
    t.windows.erase(it);
    // A handler that destroys its own window is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    // Suppose thread A is inside a handler when thread B calls Remove: B waits until A's
    // notify_all. If A's handler calls Remove itself, A's own id passes the check, so it does not
    // wait for itself.
    t.delivered.wait(lock, [&] {
        return std::all_of(pEntry->delivering.begin(), pEntry->delivering.end(),
                           [self](std::thread::id id) { return id == self; });
    });
}

bool WindowTable::Contains(HWND hWnd)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.windows.count(reinterpret_cast<ULONG_PTR>(hWnd)) > 0;
}

bool WindowTable::Deliver(HWND hWnd, DWORD dwEvent, const DEV_BROADCAST_HDR* pHeader)
{
    Table& t = table();
    std::shared_ptr<Entry> pEntry;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.windows.find(reinterpret_cast<ULONG_PTR>(hWnd));
        if (it == t.windows.end())
            return false;
        pEntry = it->second;
        // Recording the call under the lock, before the handler runs, means a Remove starting
        // after this point sees it and waits.
        pEntry->delivering.push_back(self);
    }
    pEntry->pWindow->OnDeviceChange(dwEvent, pHeader);
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto& delivering = pEntry->delivering;
        // The find always succeeds, because this thread pushed its id above and only Deliver
        // erases ids; with nested deliveries on one thread, one id is removed per call.
        delivering.erase(std::find(delivering.begin(), delivering.end(), self));
    }
    // Notifying after the lock is released is enough, because every waiter in Remove rechecks its
    // condition under the mutex.
    t.delivered.notify_all();
    return true;
}

} // namespace km90::platform
