#include "system_management.h"

#include <cstring>

// Constructed ahead of every ordinary static object, in whichever module it
// lives, so writers during static initialisation find the log open.
__attribute__((init_priority(101))) std::ofstream fileout("log", std::ios::out | std::ios::trunc);
__attribute__((init_priority(102))) System_resource system_resource;

System_resource::System_resource() : System_resource(::sysinfo) {}

System_resource::System_resource(int (*query)(struct sysinfo*)) {
    // A failed snapshot leaves the record as it was: start from all zero.
    std::memset(&memInfo, 0, sizeof memInfo);
    query(&memInfo);
    const uint64_t unit = memInfo.mem_unit;
    totalVirtualMem = static_cast<int64_t>(
        (static_cast<uint64_t>(memInfo.totalram) + static_cast<uint64_t>(memInfo.totalswap)) * unit);
    totalPhysMem = static_cast<int64_t>(static_cast<uint64_t>(memInfo.totalram) * unit);
    virtualMemUsed = 0;
    physMemUsed = 0;
}

uint64_t System_resource::getTotalVirtualMem() { return static_cast<uint64_t>(totalVirtualMem); }

uint64_t System_resource::getTotalPhysMem() { return static_cast<uint64_t>(totalPhysMem); }

// The differences are taken in 32-bit unsigned arithmetic, as the counters are
// 32 bits on the board; only the sum and the product are 64-bit.
uint64_t System_resource::getVirtualMemUsed() {
    const uint32_t ram = static_cast<uint32_t>(memInfo.totalram) - static_cast<uint32_t>(memInfo.freeram);
    const uint32_t swap = static_cast<uint32_t>(memInfo.totalswap) - static_cast<uint32_t>(memInfo.freeswap);
    virtualMemUsed = static_cast<int64_t>((static_cast<uint64_t>(ram) + swap) * memInfo.mem_unit);
    return static_cast<uint64_t>(virtualMemUsed);
}

uint64_t System_resource::getPhysMemUsed() {
    const uint32_t ram = static_cast<uint32_t>(memInfo.totalram) - static_cast<uint32_t>(memInfo.freeram);
    physMemUsed = static_cast<int64_t>(static_cast<uint64_t>(ram) * memInfo.mem_unit);
    return static_cast<uint64_t>(physMemUsed);
}
