// The built-in "cfgmgr32.dll": the device tree walk over the device
// model's present nodes. Every call clears its output node first.
#include "platform/CfgMgrApi.h"
#include "platform/DeviceModel.h"
#include "platform/internal/ModuleExports.h"

#include <cstring>

using km90::platform::DeviceModel;
using km90::platform::ExportEntry;
using km90::platform::ExportOf;
using km90::platform::ExportTable;

namespace {

// The root's device instance id, the only one offered.
constexpr const char* kRootDeviceId = "HTREE\\ROOT\\0";

// The checks every call starts with; CR_SUCCESS when the call may go on.
CONFIGRET check_call(PDEVINST pdnDevInst, ULONG ulFlags)
{
    if (!pdnDevInst)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    return ulFlags == 0 ? CR_SUCCESS : CR_INVALID_FLAG;
}

// A relative of a present node: CR_INVALID_DEVNODE when the node is not
// present, CR_NO_SUCH_DEVNODE when it has no such relative.
CONFIGRET answer(PDEVINST pdnDevInst, DEVINST dnDevInst, DEVINST relative)
{
    if (!DeviceModel::Instance().IsPresent(dnDevInst))
        return CR_INVALID_DEVNODE;
    if (relative == 0)
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = relative;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags)
{
    const CONFIGRET checked = check_call(pdnDevInst, ulFlags);
    if (checked != CR_SUCCESS)
        return checked;
    const bool bRootId = !pDeviceID || !*pDeviceID || std::strcmp(pDeviceID, kRootDeviceId) == 0;
    DeviceModel& model = DeviceModel::Instance();
    if (!bRootId || !model.IsRootLocatable())
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = model.GetRoot();
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    const CONFIGRET checked = check_call(pdnDevInst, ulFlags);
    if (checked != CR_SUCCESS)
        return checked;
    return answer(pdnDevInst, dnDevInst, DeviceModel::Instance().GetFirstPresentChild(dnDevInst));
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    const CONFIGRET checked = check_call(pdnDevInst, ulFlags);
    if (checked != CR_SUCCESS)
        return checked;
    return answer(pdnDevInst, dnDevInst, DeviceModel::Instance().GetNextPresentSibling(dnDevInst));
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    const CONFIGRET checked = check_call(pdnDevInst, ulFlags);
    if (checked != CR_SUCCESS)
        return checked;
    return answer(pdnDevInst, dnDevInst, DeviceModel::Instance().GetParent(dnDevInst));
}

} // namespace

namespace km90::platform {

ExportTable GetCfgMgr32DllExports()
{
    static const ExportEntry kExports[] = {
        {"CM_Locate_DevNodeA", ExportOf<PFN_CM_Locate_DevNodeA>(&CM_Locate_DevNodeA)},
        {"CM_Get_Child", ExportOf<PFN_CM_Get_Child>(&CM_Get_Child)},
        {"CM_Get_Sibling", ExportOf<PFN_CM_Get_Sibling>(&CM_Get_Sibling)},
        {"CM_Get_Parent", ExportOf<PFN_CM_Get_Parent>(&CM_Get_Parent)},
    };
    return ExportTable{kExports, sizeof(kExports) / sizeof(kExports[0])};
}

} // namespace km90::platform
