// The device side of one HID interface, as the device model reaches it.
//
// The device model (DeviceModel.h) plays the Windows HID class driver and
// plug-and-play manager: it keeps the device tree, the device paths, every
// open handle with its own queue of input reports, and answers the HID,
// setup and configuration-manager calls. What differs from one source of
// devices to another stands behind this interface, one object per HID
// interface: the in-process virtual devices of the tests
// (VirtualHidInterface.h) now, a Linux hidraw device later. A backend
// hands input reports to the model with DeviceModel::DeliverInputReport;
// the model calls the members below.
//
// Every member is called with no lock of the model's held, on the thread
// of the call that needs it (CreateFileA, WriteFile, HidD_GetFeature, ...),
// and may be called on several threads at once. A backend may call back
// into the model from any of them.
#pragma once

#include "platform/IoRequest.h"
#include "platform/SystemTypes.h"

#include <memory>
#include <string>

namespace km90::platform {

// Which of the device's strings a HidD_Get*String call asks for.
enum class HidString { Manufacturer, Product, SerialNumber, Indexed };

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // CreateFileA on the interface's path, once the model has found it
    // present; dwDesiredAccess is GENERIC_READ, GENERIC_WRITE, both or 0.
    // Returns ERROR_SUCCESS to let the handle open, or the error that
    // CreateFileA fails with (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION).
    virtual DWORD Open(DWORD dwDesiredAccess) = 0;

    // A handle that Open let through has been closed (or its open was
    // given up after Open had agreed).
    virtual void Closed(DWORD dwDesiredAccess) = 0;

    // One output report: pRequest->GetData(), exactly the output report
    // byte length (report id first; the model has checked the length). The
    // backend completes the request when the device has taken the report,
    // at once or later, from any thread: ERROR_SUCCESS with the length, or
    // an error. The model may end the request first (CancelIo, CloseHandle,
    // removal); it then calls CancelOutputReport, and IoRequest::Complete
    // turns harmless. A request may even come here already ended.
    virtual void StartOutputReport(const std::shared_ptr<IoRequest>& pRequest) = 0;

    // The model has ended the request: forget it, do not send it.
    virtual void CancelOutputReport(const std::shared_ptr<IoRequest>& pRequest) = 0;

    // Whether HidD_GetPreparsedData can describe the interface (its report
    // descriptor is at hand): ERROR_SUCCESS, or the error the call fails
    // with.
    virtual DWORD CheckPreparsedData() = 0;

    // The string asked for (index only for HidString::Indexed), whole;
    // the model cuts it to the caller's buffer. ERROR_SUCCESS with text
    // set, or the error the call fails with when the device has none.
    virtual DWORD GetString(HidString which, ULONG index, std::u16string& text) = 0;

    // Feature reports, exactly the feature report byte length; byte 0 is
    // the report id the caller chose. GetFeatureReport fills pReport.
    // ERROR_SUCCESS, or the error the HID call fails with.
    virtual DWORD GetFeatureReport(BYTE* pReport, DWORD length) = 0;
    virtual DWORD SetFeatureReport(const BYTE* pReport, DWORD length) = 0;

    // The interface's node has been removed from the model. Its DEVINST
    // now names no node, or, once a node of the same identity is added
    // again, that one (DeviceModel.h): a backend that reaches the model by
    // the number stops doing so here.
    virtual void Removed() {}
};

} // namespace km90::platform
