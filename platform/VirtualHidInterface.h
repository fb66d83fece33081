// One in-process virtual HID interface: the backend the device model
// talks to, and the controls a test drives it with. Made by
// VirtualUsbDevice::AddHidInterface (VirtualDevices.h gives the whole
// picture).
//
// Every member may be called from any thread, also from inside the output
// report handler. None of them holds a lock while it calls the model or
// the handler. Once the node has been removed from the model (its tree
// is gone), the controls still answer but reach no handle.
#pragma once

#include "platform/DeviceModel.h"
#include "platform/HidBackend.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace km90::platform {

// The strings and ids a USB device reports; its HID interfaces share them.
// A string left empty (std::nullopt) is one the device does not have, so
// its call fails; an empty string is one the device has.
struct VirtualUsbDeviceInfo {
    WORD vendorId = 0;
    WORD productId = 0;
    WORD versionNumber = 0;
    std::optional<std::u16string> manufacturer;
    std::optional<std::u16string> product;
    std::optional<std::u16string> serialNumber;
    // HidD_GetIndexedString, by string index; independent of the three
    // above, as a test may want them to disagree.
    std::map<ULONG, std::u16string> indexedStrings;
};

// One HID interface's own properties. Report byte lengths count the report
// id byte.
struct VirtualHidInterfaceInfo {
    USHORT usagePage = 0xFF00;
    USHORT usage = 0x0001;
    USHORT inputReportByteLength = 65;
    USHORT outputReportByteLength = 65;
    USHORT featureReportByteLength = 0;
    // Empty: the model makes one from the interface's place.
    std::string devicePath;
};

class VirtualHidInterface final : public HidBackend {
public:
    // How the device takes output reports.
    enum class WriteMode {
        CompleteAtOnce, // the write completes inside WriteFile
        Stall,          // the write stays pending until ReleasePendingWrites
        FailAtOnce,     // WriteFile fails at once with the mode's error
    };

    // Gets every output report the device takes, report id first, at the
    // output report byte length; the data are valid during the call. Runs
    // on the writer's thread (or ReleasePendingWrites' thread for a stalled
    // write) before the write completes, with no lock held, possibly on
    // several threads at once; it may inject input reports.
    using OutputReportHandler = std::function<void(const BYTE* pReport, std::size_t length)>;

    VirtualHidInterface(const VirtualUsbDeviceInfo& device, const VirtualHidInterfaceInfo& info);
    ~VirtualHidInterface() override;

    VirtualHidInterface(const VirtualHidInterface&) = delete;
    VirtualHidInterface& operator=(const VirtualHidInterface&) = delete;

    // The interface's node and path; 0 and empty before it joined a tree.
    DEVINST GetDevInst() const { return m_devInst.load(); }
    std::string GetDevicePath() const;
    // The USB device the interface belongs to (above its USB interface node
    // for a composite device); 0 once the node is gone.
    DEVINST GetUsbDeviceDevInst() const;

    // Plugs this interface alone out and in again (the USB device's own
    // Unplug takes all of its interfaces). See DeviceModel.h for what a
    // removal does to open handles, and for the broadcasts. False once the
    // node is gone.
    bool Unplug();
    bool Plug();
    bool IsPresent() const;

    // ---- Input ------------------------------------------------------------

    // Hands an input report (report id first) to every reader, as
    // DeviceModel::DeliverInputReport does. Returns how many readers got it.
    std::size_t InjectInputReport(const void* pReport, std::size_t length);
    std::size_t InjectInputReport(const std::vector<BYTE>& report);
    // The next read of every reader fails with error.
    std::size_t InjectReadError(DWORD error);

    std::size_t GetPendingReadCount() const;
    // Waits until at least count reads are pending, or timeoutMs passed.
    bool WaitForPendingReads(std::size_t count, DWORD timeoutMs) const;

    // ---- Output -----------------------------------------------------------

    // failure: the error of WriteMode::FailAtOnce. Writes already pending
    // stay so until released.
    void SetWriteMode(WriteMode mode, DWORD failure = ERROR_GEN_FAILURE);
    // Completes every pending write with error, oldest first: with
    // ERROR_SUCCESS the device takes each report (handler, written
    // reports). Returns how many it completed.
    std::size_t ReleasePendingWrites(DWORD error = ERROR_SUCCESS);
    std::size_t GetPendingWriteCount() const;
    bool WaitForPendingWrites(std::size_t count, DWORD timeoutMs) const;

    // Copies of the output reports the device took, oldest first (the
    // newest 4096, as the feature log below).
    std::vector<std::vector<BYTE>> GetWrittenReports() const;
    void ClearWrittenReports();

    // Replaces the handler (an empty one: none). Returns once no call of
    // the old handler runs any more, except one of the calling thread.
    void SetOutputReportHandler(OutputReportHandler handler);

    // ---- Opening ----------------------------------------------------------

    // Not ERROR_SUCCESS: opens with GENERIC_READ or GENERIC_WRITE fail with
    // it, while opens with access 0 still succeed, as for an interface held
    // exclusively elsewhere (ERROR_SHARING_VIOLATION) or by the system
    // (ERROR_ACCESS_DENIED). ERROR_SUCCESS ends it.
    void SetAccessRefused(DWORD error);
    // Not ERROR_SUCCESS: every open fails with it, access 0 too.
    void SetOpenRefused(DWORD error);
    // Not ERROR_SUCCESS: HidD_GetPreparsedData fails with it.
    void SetPreparsedDataRefused(DWORD error);

    std::size_t GetOpenHandleCount() const;

    // ---- Input buffers ----------------------------------------------------

    // HidD_SetNumInputBuffers refuses counts above maximum (512 at most).
    void SetInputBufferLimit(ULONG maximum);
    // Every count asked for, taken or refused, oldest first.
    std::vector<ULONG> GetInputBufferRequests() const;
    // Reports that full queues of handles that read dropped (DeviceModel).
    std::size_t GetDroppedInputReportCount() const;

    // ---- Feature reports --------------------------------------------------

    // The answer to HidD_GetFeature for the report id in byte 0, cut or
    // zero-padded to the feature report byte length. HidD_SetFeature
    // stores its report the same way. A report id with no answer fails
    // with ERROR_GEN_FAILURE.
    void SetFeatureAnswer(const std::vector<BYTE>& report);
    // Not ERROR_SUCCESS: both feature calls fail with it.
    void SetFeatureRefused(DWORD error);
    // Copies of every report HidD_SetFeature gave the device, oldest first.
    std::vector<std::vector<BYTE>> GetSetFeatureReports() const;

private:
    friend class VirtualUsbDevice;

    // HidBackend, for the model only.
    DWORD Open(DWORD dwDesiredAccess) override;
    void Closed(DWORD dwDesiredAccess) override;
    void StartOutputReport(const std::shared_ptr<IoRequest>& pRequest) override;
    void CancelOutputReport(const std::shared_ptr<IoRequest>& pRequest) override;
    DWORD CheckPreparsedData() override;
    DWORD GetString(HidString which, ULONG index, std::u16string& text) override;
    DWORD GetFeatureReport(BYTE* pReport, DWORD length) override;
    DWORD SetFeatureReport(const BYTE* pReport, DWORD length) override;

    // For VirtualUsbDevice: the properties the model is given, and the
    // node once added.
    HidInterfaceProperties GetProperties() const;
    void SetDevInst(DEVINST devInst) { m_devInst.store(devInst); }

    // The device takes the report: written reports, then the handler.
    void Take(const BYTE* pReport, std::size_t length);

    const VirtualUsbDeviceInfo m_device;
    const VirtualHidInterfaceInfo m_info;
    std::atomic<DEVINST> m_devInst{0};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_writesChanged;
    WriteMode m_writeMode = WriteMode::CompleteAtOnce;
    DWORD m_writeFailure = ERROR_GEN_FAILURE;
    std::deque<std::shared_ptr<IoRequest>> m_pendingWrites;
    std::vector<std::vector<BYTE>> m_written;
    DWORD m_accessRefused = ERROR_SUCCESS;
    DWORD m_openRefused = ERROR_SUCCESS;
    DWORD m_preparsedRefused = ERROR_SUCCESS;
    DWORD m_featureRefused = ERROR_SUCCESS;
    std::map<BYTE, std::vector<BYTE>> m_features;
    std::vector<std::vector<BYTE>> m_setFeatures;

    // The handler, and the calls of it under way (for its replacement).
    std::shared_ptr<const OutputReportHandler> m_pHandler;
    unsigned m_handlerCalls = 0;
    std::condition_variable m_handlerIdle;
};

} // namespace km90::platform
