// The numbers (DEVINST) the device model gives its nodes.
//
// A node's number is drawn from its identity, a byte string the model
// makes from where the node stands in the tree and what it is; nothing
// local to the process (an address, the time, the order of adding) goes
// into it. So every process that builds the same tree gives its nodes the
// same numbers, and a name made from a number (a device's claim) means the
// same node in all of them.
//
// The number is the identity's hash or, when that is 0, the reserved
// number (the root's) or another identity's already, the next value up
// that is none of these (past 0xFFFFFFFF comes 0, skipped). Two processes
// therefore agree on an identity's number unless one of them met a hash
// collision that the other did not, or met it the other way round.
// Within one table an identity keeps its number for the table's life, and
// no two identities share one.
//
// Not locked: the model uses it under its lock.
#pragma once

#include "platform/CfgMgrApi.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace km90::platform {

class DevInstTable {
public:
    using Hash = std::uint32_t (*)(const std::string& identity);

    // reserved: a number no identity gets. hash: HashIdentity, or one that
    // collides on purpose in a test.
    explicit DevInstTable(DEVINST reserved, Hash hash = &HashIdentity);

    // The identity's number, chosen on the first call for the identity.
    DEVINST NumberOf(const std::string& identity);

    // 32-bit FNV-1a of the identity's bytes.
    static std::uint32_t HashIdentity(const std::string& identity);

private:
    const DEVINST m_reserved;
    const Hash m_hash;
    std::unordered_map<std::string, DEVINST> m_byIdentity;
    std::unordered_set<DEVINST> m_taken;
};

} // namespace km90::platform
