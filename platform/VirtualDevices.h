// In-process virtual HID devices for tests (library km90_platform_virtual).
//
// A test builds a device tree in the device model (DeviceModel.h) and then
// talks to it through the stand-in system calls exactly as the transport
// does: SetupDi*/CM_* find the interfaces and walk the tree, CreateFileA
// opens a path, ReadFile(Ex)/WriteFile and the HidD_* calls reach the
// virtual interface.
//
//   VirtualDeviceTree tree;                       // removes its nodes when destroyed
//   const DEVINST hub = tree.AddHub();            // below the root
//   VirtualUsbDeviceInfo meter;
//   meter.vendorId = 0x7A3C;
//   meter.productId = 0x0011;
//   meter.product = u"KM-90";
//   auto pHid = tree.AddHidDevice(hub, meter);    // simple device, one HID interface
//
//   auto pComposite = tree.AddUsbDevice(hub, meter, UsbDeviceKind::Composite);
//   auto pFirst = pComposite->AddHidInterface();  // below USB interface node 0
//   auto pSecond = pComposite->AddHidInterface(); // below USB interface node 1
//
// Driving an interface (VirtualHidInterface.h):
//   pHid->InjectInputReport(report);              // every reader gets it
//   pHid->GetWrittenReports();                    // what the device took
//   pHid->SetWriteMode(VirtualHidInterface::WriteMode::Stall);
//   pHid->ReleasePendingWrites();
//   pHid->SetAccessRefused(ERROR_SHARING_VIOLATION); // access 0 still opens
//   pHid->SetInputBufferLimit(128);               // HidD_SetNumInputBuffers(200) fails
//   pHid->SetFeatureAnswer({0, 1, 2});            // HidD_GetFeature answers
//   pComposite->Unplug(); pComposite->Plug();     // broadcasts, dead handles
//
// Faults of the libraries themselves: LoaderTestHooks.h (a library that
// does not load, an entry point that is missing); of the tree:
// VirtualDeviceTree::SetRootLocatable, SetInterfaceListFailure.
//
// A simulated device attaches to an interface with two calls, both
// thread-safe: SetOutputReportHandler gets every report written to the
// device on the writer's thread with no lock held, and InjectInputReport
// sends the device's input reports, also from inside that handler.
#pragma once

#include "platform/DeviceModel.h"
#include "platform/VirtualDeviceTree.h"
#include "platform/VirtualHidInterface.h"
#include "platform/VirtualUsbDevice.h"
