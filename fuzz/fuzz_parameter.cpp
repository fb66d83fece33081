// The CAppParameter record built from any parameter-info reply: a valid
// record exactly when its payload length lies between 10 and the report's
// payload, its fields taken from those bytes and nothing beyond them.

#include "FuzzCheck.h"
#include "FuzzReports.h"

#include "CAppParameter.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
constexpr std::size_t PayloadAt = CAppReplyReport::HeaderLengthBytes;
constexpr std::size_t TypeAt = PayloadAt + 2;
constexpr std::size_t DescriptorAt = PayloadAt + 3;
constexpr std::size_t NameAt = PayloadAt + 10;
constexpr std::uint8_t Type16BitA = 3;
constexpr std::uint8_t Type16BitB = 4;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t Size)
{
    const CAppReplyReport Reply = MakeFuzzReport(pData, Size);
    const CAppParameter Parameter(Reply);

    const std::size_t Length = Reply.GetAppLength();
    const bool bValid = Length >= CAppParameter::MinRecordLengthBytes && Length <= Reply.GetMaxAppLength();
    FUZZ_CHECK(Parameter.m_bValid == bValid);
    if (!bValid) {
        FUZZ_CHECK(Parameter.m_Type == CAppParameter::InvalidType);
        FUZZ_CHECK(Parameter.m_Value == CAppParameter::InvalidValue);
        FUZZ_CHECK(Parameter.m_Name.isEmpty());
        FUZZ_CHECK(!Parameter.Is16Bit());
        return 0;
    }

    const std::uint8_t *pReport = Reply.GetData();
    FUZZ_CHECK(Parameter.m_Value == ReportU16(Reply, PayloadAt));
    FUZZ_CHECK(Parameter.m_Type == pReport[TypeAt]);
    FUZZ_CHECK(std::memcmp(Parameter.m_Descriptor, pReport + DescriptorAt,
                           CAppParameter::DescriptorLengthBytes) == 0);
    FUZZ_CHECK(Parameter.Is16Bit() == (Parameter.m_Type == Type16BitA || Parameter.m_Type == Type16BitB));

    // The name: every byte behind the descriptor when the last one is not
    // zero, else those up to the first zero.
    const char *pName = reinterpret_cast<const char *>(pReport + NameAt);
    std::size_t NameLength = PayloadAt + Length - NameAt;
    if (NameLength > 0 && pReport[PayloadAt + Length - 1] == 0)
        NameLength = std::strlen(pName);
    FUZZ_CHECK(Parameter.m_Name == QString::fromLatin1(pName, qsizetype(NameLength)));
    return 0;
}
