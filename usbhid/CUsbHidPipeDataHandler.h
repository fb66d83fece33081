#pragma once

class CUsbHidPipe;
class CUsbHidReport;

// The consumer of a pipe's input reports.
//
// SetPipe, GetPipe and StartReading run on the thread that owns the handler;
// HandleData runs on the pipe's read thread. The handler must outlive its
// pipe's reading: the destructor does not stop the pipe.
class CUsbHidPipeDataHandler
{
public:
    CUsbHidPipeDataHandler() = default;
    virtual ~CUsbHidPipeDataHandler() = default;

    // Called on the read thread once per completed read, in arrival order.
    // pReport is the pipe's own report, overwritten by the next read as soon
    // as this returns: copy what is kept, do not keep the pointer, return
    // promptly. The pipe ignores the result.
    virtual bool HandleData(CUsbHidReport *pReport) = 0;

    // Stores the pipe (not owned). A pipe set before is neither told nor
    // stopped.
    void SetPipe(CUsbHidPipe *pPipe);
    // The pipe last set, or null; it may have been destroyed since.
    CUsbHidPipe *GetPipe() const;
    // Starts the stored pipe's read thread with this handler as receiver.
    // Returns false when no pipe is set or the pipe refuses (its thread is
    // already running); the stored pipe stays as it is.
    bool StartReading();

private:
    CUsbHidPipe *m_pPipe = nullptr;
};
