/*
 * Each registration uses the type name exactly as CAppDataHandler's signal signatures spell it.
 */
#include "AppMetaTypes.h"

#include "CAppReplyReport.h"
#include "ev_event_t.h"

void RegisterAppMetaTypes()
{
    qRegisterMetaType<CAppReplyReport>("CAppReplyReport");
    qRegisterMetaType<ev_event_t>("ev_event_t");
}
