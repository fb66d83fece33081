// The kernel services the transport calls, with Windows' names, signatures
// and semantics. Every function may be called from any thread. A failing
// call records its reason for the calling thread, to be read with
// GetLastError; a successful call leaves the error alone unless it says so.
//
// Handles: each kernel object (event, file, mutex) is reached through a
// handle that is never reused within the process, so a stale handle names
// no object at all: it fails with ERROR_INVALID_HANDLE. The caller owns
// every handle a function returns and releases it with CloseHandle.
#pragma once

#include "platform/SystemTypes.h"

// Per-thread error code of the last failing call.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// Closes any kernel handle. Closing a file handle first ends its pending
// operations as CancelIo does, whichever thread issued them.
// Fails with ERROR_INVALID_HANDLE for an unknown or already closed handle.
BOOL WINAPI CloseHandle(HANDLE hObject);

// ---- Synchronisation -------------------------------------------------

// Creates an unnamed event: manual reset (stays signalled until
// ResetEvent) or automatic reset (a satisfied wait consumes the signal).
// Returns null on failure: ERROR_INVALID_PARAMETER for a name (named
// events are not offered). Sets ERROR_SUCCESS on success.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

// Waits until the event is signalled or dwMilliseconds have passed on the
// steady clock (INFINITE: no limit). Returns WAIT_OBJECT_0, WAIT_TIMEOUT,
// or WAIT_FAILED with ERROR_INVALID_HANDLE when hHandle is not an event.
// Completion routines queued for the thread are not run.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// As WaitForSingleObject. With bAlertable, the completion routines queued
// for the calling thread (ReadFileEx) are run on it, with no lock held,
// and the wait then returns WAIT_IO_COMPLETION without waiting further.
// An event that is signalled already wins over queued routines.
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);

// Not alertable. Sleep(0) gives up the rest of the time slice.
void WINAPI Sleep(DWORD dwMilliseconds);

// Creates or opens a named mutex that other processes of this user see.
// Its existence is the whole point: it is never waited on, so initial
// ownership is not offered (bInitialOwner must be FALSE) and waiting on
// it fails. On success GetLastError is ERROR_ALREADY_EXISTS when another
// handle, in this or another process, held the name already, else
// ERROR_SUCCESS. The name is gone once its last handle is closed or its
// last holding process has ended. Names are case-sensitive.
// Returns null on failure: ERROR_INVALID_PARAMETER (no name, initial
// ownership), ERROR_FILENAME_EXCED_RANGE (name too long), ERROR_ACCESS_DENIED
// (the per-user lock directory is not a private directory of this user).
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);

// ---- Device file I/O -------------------------------------------------

// Opens a device path through the registered device providers
// (DeviceProvider.h). dwDesiredAccess: GENERIC_READ, GENERIC_WRITE, both
// or 0 (a handle that can neither read nor write); dwShareMode is passed
// to the provider; dwCreationDisposition must be OPEN_EXISTING;
// dwFlagsAndAttributes is 0 (synchronous handle) or FILE_FLAG_OVERLAPPED.
// Returns INVALID_HANDLE_VALUE on failure with the provider's error
// (ERROR_FILE_NOT_FOUND when no provider knows the path) or
// ERROR_INVALID_PARAMETER for arguments outside the above. Sets
// ERROR_SUCCESS on success.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads from / writes to a device file.
// On a synchronous handle the call returns when the operation has
// completed: TRUE with the byte count, or FALSE with its error.
// On an overlapped handle lpOverlapped is required. The call resets
// lpOverlapped->hEvent (if any) and returns TRUE when the operation
// completed at once (inside the call), FALSE with ERROR_IO_PENDING when it
// went pending, even if it has completed since (hEvent is set when it
// completes), or FALSE with the provider's error when it failed at once,
// in which case hEvent stays reset.
// The buffer and the OVERLAPPED record must stay valid until completion
// has been reported; nothing is written into either after that.
// Fails with ERROR_INVALID_HANDLE (not a file), ERROR_ACCESS_DENIED (the
// handle lacks GENERIC_READ / GENERIC_WRITE), ERROR_INVALID_PARAMETER
// (missing buffer or record, record already in use).
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);

// Overlapped read whose completion, success or error, queues
// lpCompletionRoutine for the calling thread; it runs only inside an
// alertable wait of that thread. hEvent is neither used nor touched.
// Returns FALSE, with nothing queued, when the read cannot be issued or
// failed at once; TRUE once it went pending, also when it has completed
// since, with an error or not. The handle must be overlapped.
BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// Result of an overlapped operation, found by its record (hFile is not
// looked at, so this works after the handle was closed and with a null
// hEvent). While the operation is pending: with bWait, blocks (not
// alertable) until it completes; without, fails with ERROR_IO_INCOMPLETE.
// Once complete: TRUE with the byte count, or FALSE with the operation's
// error (ERROR_OPERATION_ABORTED for a cancelled one) and its byte count.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);

// Cancels the pending operations that the calling thread issued on the
// handle: each completes at once with ERROR_OPERATION_ABORTED and 0 bytes
// (event set, completion routine queued). TRUE also when nothing was
// pending; FALSE with ERROR_INVALID_HANDLE for an unknown handle.
BOOL WINAPI CancelIo(HANDLE hFile);

// ---- Libraries -------------------------------------------------------

// Only the built-in "hid.dll", "cfgmgr32.dll" and "setupapi.dll" are
// known (names compared case-insensitively); nothing is ever searched for
// or loaded from the file system. Every successful load adds one use;
// FreeLibrary takes one away. Returns null on failure: ERROR_MOD_NOT_FOUND
// for any other name and any name with a directory component (\ / :).
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);

// As LoadLibraryA; dwFlags is 0 or LOAD_LIBRARY_SEARCH_SYSTEM32 (the
// built-in libraries are the system directory). hFile must be null.
HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);

// Returns null on failure: ERROR_MOD_NOT_FOUND when the module is not
// loaded, ERROR_PROC_NOT_FOUND for a name it does not export (names are
// case-sensitive; ordinals are not offered).
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// Fails with ERROR_MOD_NOT_FOUND when the module is not loaded.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
