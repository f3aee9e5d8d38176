/*
 * Tests System_resource, which reads its memory figures once through the sysinfo-style function it
 * is built with. fakeSysinfo hands out g_snapshot and counts its calls, failingSysinfo always
 * fails, and snapshot builds a zeroed record carrying only the five fields the figures use.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "system_management.h"

namespace {

struct sysinfo g_snapshot;
int g_calls = 0;

int fakeSysinfo(struct sysinfo* info) {
    ++g_calls;
    *info = g_snapshot;
    return 0;
}

int failingSysinfo(struct sysinfo*) { return -1; }

struct sysinfo snapshot(unsigned long totalram, unsigned long freeram, unsigned long totalswap,
                        unsigned long freeswap, unsigned int unit) {
    struct sysinfo s;
    std::memset(&s, 0, sizeof s);
    s.totalram = totalram;
    s.freeram = freeram;
    s.totalswap = totalswap;
    s.freeswap = freeswap;
    s.mem_unit = unit;
    return s;
}

}  // namespace

TEST(SystemResource, FiguresAreSixtyFourBitProducts) {
    // Totals are (ram + swap) × unit and ram × unit; used figures subtract the free counts, so 4
    // KiB pages give (1000000 - 250000) + (500000 - 500000) = 750000 units used. 2 GiB + 2 GiB
    // with unit 1 is 4294967296, which 32 bits would wrap to 0.
    struct Case {
        const char* name;
        struct sysinfo info;
        uint64_t totalVirtual, totalPhys, virtualUsed, physUsed;
    };
    // The counters are 32-bit on the board; the products must not wrap there.
    const Case cases[] = {
        {"2 GiB RAM + 2 GiB swap", snapshot(2147483648UL, 0, 2147483648UL, 0, 1), 4294967296ULL,
         2147483648ULL, 4294967296ULL, 2147483648ULL},
        {"pages of 4 KiB", snapshot(1000000, 250000, 500000, 500000, 4096), 1500000ULL * 4096,
         1000000ULL * 4096, 750000ULL * 4096, 750000ULL * 4096},
        {"all free", snapshot(4096, 4096, 0, 0, 1), 4096, 4096, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_snapshot = c.info;
        System_resource r(fakeSysinfo);
        EXPECT_EQ(r.getTotalVirtualMem(), c.totalVirtual);
        EXPECT_EQ(r.getTotalPhysMem(), c.totalPhys);
        EXPECT_EQ(r.getVirtualMemUsed(), c.virtualUsed);
        EXPECT_EQ(r.getPhysMemUsed(), c.physUsed);
    }
}

TEST(SystemResource, FiguresAreFrozenAtConstruction) {
    // 600 used and no swap, so physical and virtual use agree; a later snapshot with 990 used
    // changes nothing, and sysinfo ran once.
    g_snapshot = snapshot(1000, 400, 0, 0, 1);
    g_calls = 0;
    System_resource r(fakeSysinfo);
    const uint64_t first = r.getPhysMemUsed();
    g_snapshot = snapshot(1000, 10, 0, 0, 1);
    EXPECT_EQ(r.getPhysMemUsed(), first);
    EXPECT_EQ(r.getVirtualMemUsed(), first);
    EXPECT_EQ(g_calls, 1);
}

TEST(SystemResource, FailedSnapshotGivesZeroFigures) {
    System_resource r(failingSysinfo);
    EXPECT_EQ(r.getTotalVirtualMem(), 0u);
    EXPECT_EQ(r.getTotalPhysMem(), 0u);
    EXPECT_EQ(r.getVirtualMemUsed(), 0u);
    EXPECT_EQ(r.getPhysMemUsed(), 0u);
}

// The virtual total includes swap, so it cannot be below the physical total.
TEST(SystemResource, ProcessWideObjectSeesThisMachine) {
    EXPECT_GT(system_resource.getTotalPhysMem(), 0u);
    EXPECT_GE(system_resource.getTotalVirtualMem(), system_resource.getTotalPhysMem());
}
