#pragma once

// Result codes of the HID transport's operations that talk to the system:
// 0 is success, every other value names what went wrong. 4 is assigned to
// nothing.
enum : int {
    USBHID_OK = 0,
    // The wait for an overlapped write or read failed; for a device search,
    // the HID device interfaces cannot be listed.
    USBHID_ERR_FAILED = 1,
    // A handle on the device path cannot be opened, or the interface's
    // capabilities cannot be read.
    USBHID_ERR_OPEN = 2,
    USBHID_ERR_NOT_OPEN = 3,
    USBHID_ERR_NOT_REGISTERED = 5,
    USBHID_ERR_ALREADY_REGISTERED = 6,
    USBHID_ERR_REGISTER = 7,
    USBHID_ERR_UNREGISTER = 8,
    USBHID_ERR_NO_WINDOW = 9,
    // On an arrival the interface's saved path is not present.
    USBHID_NOT_PRESENT = 10,
    USBHID_REOPENED = 11,
    // The interface is not present or not active; an operation that closes
    // the interface on it has closed it.
    USBHID_ERR_DISCONNECTED = 12,
    USBHID_DEVICES_CHANGED = 13,
    // Nothing to do: open already on an arrival, still present otherwise.
    USBHID_NO_CHANGE = 14,
    USBHID_ERR_UNHANDLED_EVENT = 15,
    USBHID_ERR_WRITE = 16,
    // The overlapped write did not complete in time and was cancelled.
    USBHID_ERR_WRITE_TIMEOUT = 17,
    USBHID_ERR_GET_FEATURE = 18,
    // The overlapped read did not complete in time and was cancelled.
    USBHID_ERR_READ_TIMEOUT = 19,
};
