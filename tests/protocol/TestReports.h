#pragma once

#include "CAppReplyReport.h"

#include <QByteArray>

// The whole buffer of a report, report id first.
inline QByteArray ReportBytes(const CUsbHidReport &Report)
{
    return QByteArray(reinterpret_cast<const char *>(Report.GetData()), Report.GetLength());
}

// A meter report of Length bytes written byte by byte: command, status, the
// payload length byte and Payload from byte 4 (cut off at the report's end).
inline CAppReplyReport MakeReport(quint16 Length, quint8 AppLength, const QByteArray &Payload,
                                  quint8 Command = 0x04, quint8 Status = STATUS_OK)
{
    CAppReplyReport Report;
    Report.SetLength(Length);
    const QByteArray Header = QByteArray(1, '\0') + char(Command) + char(Status) + char(AppLength);
    const QByteArray All = (Header + Payload).left(Report.GetLength());
    std::copy(All.cbegin(), All.cend(), Report.GetData());
    return Report;
}
