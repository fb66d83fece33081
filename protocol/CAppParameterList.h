#pragma once

#include "CAppParameter.h"
#include "CAppSendReport.h"

#include <QList>

// The meter's settings, one record per setting index in index order.
// Used on one thread.
class CAppParameterList : public QList<CAppParameter>
{
public:
    CAppParameterList() = default;

    // True when every record is valid; an empty list is valid.
    bool IsValid() const;

    // Stores Value in record Index (low 16 bits for a 16-bit type, else the
    // low 8 bits) and writes the index, the payload length (2 or 1) and the
    // value (little-endian, payload bytes 0-1) into Request, whose command
    // the caller sets. Returns false, changing nothing, when Index is not a
    // position in the list.
    bool PrepareSetRequest(CAppSendReport &Request, int Index, int Value);

    // Takes the 16-bit little-endian value in payload bytes 0-1 of Reply into
    // Value and into record Index, whatever the record's type. Returns false
    // when Index is not a position in the list or the reply's payload length
    // is below 2 or beyond the report; the record is unchanged then and the
    // low byte of Value is 2 (its high byte kept).
    bool StoreValue(const CAppReplyReport &Reply, int Index, quint16 &Value);
};
