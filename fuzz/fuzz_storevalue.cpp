// CAppParameterList::StoreValue with any get reply, any index and any list:
// only the named record changes, and only for a reply whose payload length
// lies between 2 and the report's payload.
//
// Input (FuzzedDataProvider): the list's size, the index, the caller's
// value, then the reply's bytes.

#include "FuzzCheck.h"
#include "FuzzReports.h"

#include "CAppParameterList.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr int MaxListSize = 16;
constexpr std::size_t PayloadAt = CAppReplyReport::HeaderLengthBytes;
constexpr quint8 RecordLengthBytes = 12;
constexpr quint16 FailedLowByte = 2;

// A valid record whose value and type tell it apart from its neighbours.
CAppParameter MakeRecord(int Index)
{
    CAppReplyReport Reply;
    Reply.SetLength(PayloadAt + RecordLengthBytes);
    Reply.SetAppLength(RecordLengthBytes);
    Reply.SetU16(0, quint16(0x1111 * (Index + 1)));
    Reply.SetU8(2, quint8(Index % 5));
    return CAppParameter(Reply);
}

struct Snapshot
{
    quint16 value;
    quint8 type;
    QString name;
    bool bValid;
};

std::vector<Snapshot> Take(const CAppParameterList &List)
{
    std::vector<Snapshot> Records;
    for (const CAppParameter &Parameter : List)
        Records.push_back({Parameter.m_Value, Parameter.m_Type, Parameter.m_Name, Parameter.m_bValid});
    return Records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t Size)
{
    FuzzedDataProvider Input(pData, Size);
    const int Count = Input.ConsumeIntegralInRange<int>(0, MaxListSize);
    // Mostly indices near the list, sometimes any int at all.
    const int Index = Input.ConsumeBool() ? Input.ConsumeIntegral<int>()
                                          : Input.ConsumeIntegralInRange<int>(-2, MaxListSize + 1);
    const quint16 Before = Input.ConsumeIntegral<quint16>();
    const std::vector<std::uint8_t> Bytes = Input.ConsumeRemainingBytes<std::uint8_t>();
    const CAppReplyReport Reply = MakeFuzzReport(Bytes.data(), Bytes.size());

    CAppParameterList List;
    for (int i = 0; i < Count; ++i)
        List.append(MakeRecord(i));
    std::vector<Snapshot> Expected = Take(List);

    quint16 Value = Before;
    const bool bStored = List.StoreValue(Reply, Index, Value);

    const quint8 Length = Reply.GetAppLength();
    const bool bAcceptable = Index >= 0 && Index < Count && Length >= 2 && Length <= Reply.GetMaxAppLength();
    FUZZ_CHECK(bStored == bAcceptable);
    if (bStored) {
        FUZZ_CHECK(Value == ReportU16(Reply, PayloadAt));
        Expected[std::size_t(Index)].value = Value;
    } else {
        FUZZ_CHECK(Value == quint16((Before & 0xFF00) | FailedLowByte));
    }
    const std::vector<Snapshot> After = Take(List);
    FUZZ_CHECK(After.size() == Expected.size());
    for (std::size_t i = 0; i < After.size(); ++i) {
        FUZZ_CHECK(After[i].value == Expected[i].value && After[i].type == Expected[i].type);
        FUZZ_CHECK(After[i].name == Expected[i].name && After[i].bValid == Expected[i].bValid);
    }
    return 0;
}
