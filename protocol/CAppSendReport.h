#pragma once

#include "CAppReplyReport.h"

// A meter report that a request builds and sends.
class CAppSendReport : public CAppReplyReport
{
public:
    using CAppReplyReport::operator=;
};
