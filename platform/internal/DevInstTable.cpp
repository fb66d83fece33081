#include "platform/internal/DevInstTable.h"

namespace km90::platform {

namespace {

constexpr std::uint32_t kFnvOffsetBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

} // namespace

DevInstTable::DevInstTable(DEVINST reserved, Hash hash) : m_reserved(reserved), m_hash(hash) {}

DEVINST DevInstTable::NumberOf(const std::string& identity)
{
    const auto known = m_byIdentity.find(identity);
    if (known != m_byIdentity.end())
        return known->second;
    // Unsigned arithmetic wraps past the top; the table can never hold all
    // 2^32 - 2 numbers, so the probe ends.
    DEVINST candidate = m_hash(identity);
    while (candidate == 0 || candidate == m_reserved || m_taken.count(candidate) != 0)
        ++candidate;
    m_taken.insert(candidate);
    m_byIdentity.emplace(identity, candidate);
    return candidate;
}

std::uint32_t DevInstTable::HashIdentity(const std::string& identity)
{
    std::uint32_t hash = kFnvOffsetBasis;
    for (const char c : identity) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

} // namespace km90::platform
