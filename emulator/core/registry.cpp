// Device registry, descriptor table and mapping table of the emulator.

#include "registry.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "core.h"
#include "real.h"

namespace board {

// device_list.h names each built-in model through BOARD_DEVICE(Class): this expansion declares
// every Class##Instance accessor, and the next one lists their addresses in the same order.
#define BOARD_DEVICE(Class) Device& Class##Instance();
#include "device_list.h"
#undef BOARD_DEVICE

namespace {

using Accessor = Device& (*)();
constexpr Accessor kDevices[] = {
#define BOARD_DEVICE(Class) &Class##Instance,
#include "device_list.h"
#undef BOARD_DEVICE
};

constexpr size_t kMaxAddedDevices = 16;
// addDevice fills the first null slot by compare-exchange, so devices added at once never share a
// slot.
std::atomic<Device*> addedDevices[kMaxAddedDevices];

// Indexed by descriptor: lock-free lookups, since every read and write of the
// process passes through here.
constexpr int kMaxDescriptors = 4096;
// adopt stores the node before the device and forget clears the device first, so a reader that
// loads a non-null device with acquire also sees the node that goes with it.
struct Descriptor {
    std::atomic<Device*> device;
    std::atomic<const Node*> node;
};
Descriptor descriptors[kMaxDescriptors];

struct Mapping {
    void* addr;
    size_t length;
    Device* device;
};
std::mutex mappingMutex;
// Allocated and never destroyed, so the table outlives static destructors and stays usable for
// calls made while the process exits.
std::vector<Mapping>& mappings() {
    static auto* const table = new std::vector<Mapping>();
    return *table;
}

std::mutex missingMutex;
// Lets isMissing skip the mutex while nothing is missing; it is rewritten under missingMutex after
// every change to the list.
std::atomic<bool> anyMissing{false};
std::vector<std::string>& missingPaths() {
    static auto* const paths = new std::vector<std::string>();
    return *paths;
}

// Stays -1 unless BOARD_LOG names a file that opens; a failed open also stores -1, leaving tracing
// off.
std::atomic<int> traceFd{-1};

// The emulator's own descriptors, stored as number + 1 (0: free slot).
constexpr int kHiddenSlots = 32;
// Stored as number + 1 so the zero-initialised array starts with every slot free.
std::atomic<int> hiddenSlots[kHiddenSlots];

// Where hidden descriptors go: the top of the first 1024 numbers (those select()
// can watch), or of a smaller limit. A program gets the lowest free number from
// open, so it reaches these only with dup2, which is handled.
int hiddenBase() {
    struct rlimit limit = {};
    rlim_t top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) {
        top = limit.rlim_cur;
    }
    // With a limit of 4096, top stays 1024 and the base is 1024 - 64 = 960; with 256 it is 192;
    // with 50 (not above 64) it is 25.
    return top > 2 * kHiddenSlots ? static_cast<int>(top) - 2 * kHiddenSlots : static_cast<int>(top / 2);
}

// A copy of `fd` at a hidden number (close-on-exec), or -1.
int hiddenCopy(int fd) {
    const int copy = real::fcntl(fd, F_DUPFD_CLOEXEC, hiddenBase());
    // F_DUPFD fails when the base is at or beyond the limit or nothing above it is free; the
    // fallback takes the lowest free number, still close-on-exec.
    return copy >= 0 ? copy : real::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

template <typename Fn>
void forEachDevice(Fn fn) {
    // Built-in models are visited first in list order, then added ones; fn returning false ends
    // the walk, so the first match wins.
    for (Accessor accessor : kDevices) {
        if (!fn(accessor())) {
            return;
        }
    }
    for (auto& slot : addedDevices) {
        Device* device = slot.load(std::memory_order_acquire);
        if (device != nullptr && !fn(*device)) {
            return;
        }
    }
}

bool isMissing(const char* path) {
    if (!anyMissing.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(missingMutex);
    for (const std::string& missing : missingPaths()) {
        if (missing == path) {
            return true;
        }
    }
    return false;
}

void configureFromEnvironment() {
    if (const char* log = core::env("BOARD_LOG")) {
        traceFd.store(real::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
    if (const char* missing = core::env("BOARD_MISSING")) {
        std::string list(missing);
        size_t start = 0;
        // The <= reads a last item that has no trailing colon. For "a::b:": "a" (0 to 1), empty (2
        // to 2) skipped, "b" (3 to 4), then start 5 finds no colon, gives another empty item and
        // stops at 6.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            if (end > start) {
                setDeviceMissing(list.substr(start, end - start).c_str(), true);
            }
            start = end + 1;
        }
    }
    if (const char* start = core::env("BOARD_VIRTUAL_CLOCK")) {
        // Base 0 accepts decimal, 0x hex and leading-0 octal; values above 1 are a start time,
        // exactly 1 enables the clock at its default, and 0, negatives or unparseable text leave
        // it off.
        const long long startUs = std::strtoll(start, nullptr, 0);
        if (startUs > 1) {
            clock::enableAt(startUs);
        } else if (startUs == 1) {
            clock::enable();
        }
    }
    forEachDevice([](Device& device) {
        device.configureFromEnvironment();
        return true;
    });
    core::configureFaultSwitches();
}

// Runs when the emulator is loaded (preloaded library or test program).
__attribute__((constructor)) void loadBoard() { configureFromEnvironment(); }

}  // namespace

namespace core {

Device* deviceForPath(const char* path, const Node** node, bool* missing) {
    // "/dev" is tested as a prefix only; other paths under "/dev" simply match no node.
    if (path == nullptr || strncmp(path, "/dev", 4) != 0) {
        return nullptr;
    }
    Device* found = nullptr;
    forEachDevice([&](Device& device) {
        for (const Node& candidate : device.nodes()) {
            if (strcmp(candidate.path, path) == 0) {
                found = &device;
                *node = &candidate;
                return false;
            }
        }
        return true;
    });
    // *node and *missing are written only on a match, so callers must initialise them
    // (nodeDirectory does).
    if (found != nullptr) {
        *missing = isMissing(path);
    }
    return found;
}

namespace {

// Identity files live under /sys only: every other path is rejected at once.
bool mayBeIdentity(const char* path) { return path != nullptr && strncmp(path, "/sys/", 5) == 0; }

template <typename Fn>
void forEachIdentityFile(Fn fn) {
    forEachDevice([&](Device& device) {
        for (const IdentityFile& file : device.identityFiles()) {
            if (!isMissing(file.node) && !fn(file)) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace

const IdentityFile* identityFile(const char* path) {
    if (!mayBeIdentity(path)) {
        return nullptr;
    }
    const IdentityFile* found = nullptr;
    forEachIdentityFile([&](const IdentityFile& file) {
        // found is reset on every non-match and the walk stops at the first match, so it ends as
        // the match or null; files of missing nodes never reach here.
        found = file.path == path ? &file : nullptr;
        return found == nullptr;
    });
    return found;
}

bool identityDirectory(const char* path, std::vector<DirectoryEntry>* entries) {
    if (!mayBeIdentity(path)) {
        return false;
    }
    std::string prefix(path);
    // Trailing slashes are dropped before one is appended: "/sys/class/x//" becomes
    // "/sys/class/x/".
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    prefix += '/';
    bool found = false;
    forEachIdentityFile([&](const IdentityFile& file) {
        if (file.path.compare(0, prefix.size(), prefix) != 0) {
            return true;
        }
        found = true;
        const size_t slash = file.path.find('/', prefix.size());
        // With prefix "/sys/class/x/", file "/sys/class/x/video0/name" gives entry "video0" marked
        // as a directory; "/sys/class/x/dev" has no further slash, so substr runs to the end and
        // gives "dev", not a directory.
        DirectoryEntry entry{file.path.substr(prefix.size(), slash - prefix.size()),
                             slash != std::string::npos};
        // Many files share one subdirectory, and entries may already hold names, so each name is
        // added only once.
        const bool known = std::any_of(entries->begin(), entries->end(),
                                       [&](const DirectoryEntry& e) { return e.name == entry.name; });
        if (!known) {
            entries->push_back(std::move(entry));
        }
        return true;
    });
    return found;
}

bool nodeDirectory(const char* path, std::vector<DirectoryEntry>* entries) {
    const Node* directory = nullptr;
    bool missing = false;
    // Only a node that exists, is not missing and is a directory qualifies; it returns true even
    // with no children.
    if (deviceForPath(path, &directory, &missing) == nullptr || missing || !S_ISDIR(directory->mode)) {
        return false;
    }
    const std::string prefix = std::string(directory->path) + '/';
    forEachDevice([&](Device& device) {
        for (const Node& node : device.nodes()) {
            // Children are nodes exactly one level below; deeper nodes are left out.
            if (strncmp(node.path, prefix.c_str(), prefix.size()) == 0 &&
                strchr(node.path + prefix.size(), '/') == nullptr && !isMissing(node.path)) {
                entries->push_back(DirectoryEntry{node.path + prefix.size(), S_ISDIR(node.mode)});
            }
        }
        return true;
    });
    return true;
}

Device* deviceForFd(int fd, const Node** node) {
    if (fd < 0 || fd >= kMaxDescriptors) {
        return nullptr;
    }
    Device* device = descriptors[fd].device.load(std::memory_order_acquire);
    if (device != nullptr && node != nullptr) {
        *node = descriptors[fd].node.load(std::memory_order_acquire);
    }
    return device;
}

bool adopt(int fd, Device& device, const Node& node) {
    if (fd < 0 || fd >= kMaxDescriptors) {
        return false;
    }
    descriptors[fd].node.store(&node, std::memory_order_release);
    descriptors[fd].device.store(&device, std::memory_order_release);
    return true;
}

void forget(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) {
        return;
    }
    descriptors[fd].device.store(nullptr, std::memory_order_release);
    descriptors[fd].node.store(nullptr, std::memory_order_release);
}

// Only a successful copy of a device descriptor is tracked. If the model takes the copy but its
// number is beyond the table, the model is told to close it at once and the call reports EMFILE.
int noteDuplicate(int fd, int copy) {
    const Node* node = nullptr;
    Device* device = copy >= 0 ? deviceForFd(fd, &node) : nullptr;
    if (device != nullptr && node != nullptr && device->duplicate(fd, copy) && !adopt(copy, *device, *node)) {
        // Beyond the table: the model must not keep a copy it will never see closed.
        device->close(copy);
        errno = EMFILE;
        return -1;
    }
    return copy;
}

// Takes ownership: the original number is always closed and the copy at a hidden number is
// recorded in the first free slot; with all 32 slots taken, the copy is closed too.
HiddenFd::HiddenFd(int fd) {
    const int copy = hiddenCopy(fd);
    real::close(fd);
    if (copy < 0) {
        return;
    }
    for (int slot = 0; slot < kHiddenSlots; ++slot) {
        int expected = 0;
        if (hiddenSlots[slot].compare_exchange_strong(expected, copy + 1)) {
            slot_ = slot;
            return;
        }
    }
    real::close(copy);
}

HiddenFd::~HiddenFd() {
    if (slot_ >= 0) {
        // exchange(0) frees the slot and yields the stored number in one step, so the slot can be
        // reused before the close returns.
        real::close(hiddenSlots[slot_].exchange(0) - 1);
    }
}

HiddenFd& HiddenFd::operator=(HiddenFd&& other) noexcept {
    if (this != &other) {
        if (slot_ >= 0) {
            real::close(hiddenSlots[slot_].exchange(0) - 1);
        }
        // Its own descriptor is closed first; other is left at -1, so its destructor closes
        // nothing.
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

int HiddenFd::get() const { return slot_ >= 0 ? hiddenSlots[slot_].load(std::memory_order_acquire) - 1 : -1; }

bool isHidden(int fd) {
    if (fd < 0) {
        return false;
    }
    for (const auto& slot : hiddenSlots) {
        // Compared in the stored number + 1 form.
        if (slot.load(std::memory_order_acquire) == fd + 1) {
            return true;
        }
    }
    return false;
}

std::vector<int> hiddenDescriptors() {
    std::vector<int> fds;
    for (const auto& slot : hiddenSlots) {
        const int value = slot.load(std::memory_order_acquire);
        if (value != 0) {
            fds.push_back(value - 1);
        }
    }
    return fds;
}

// Moves the emulator's descriptor off fd to a fresh hidden number, updating the slot before
// closing fd, so the slot never names a closed number; if no copy can be made, nothing changes.
void moveHidden(int fd) {
    for (auto& slot : hiddenSlots) {
        if (slot.load(std::memory_order_acquire) == fd + 1) {
            const int copy = hiddenCopy(fd);
            if (copy >= 0) {
                slot.store(copy + 1, std::memory_order_release);
                real::close(fd);
            }
            return;
        }
    }
}

// Keyed by start address only: deviceForMapping and forgetMapping match the exact address that was
// mapped, not addresses inside the range, and forgetMapping removes only the first match.
void noteMapping(void* addr, size_t length, Device& device) {
    std::lock_guard<std::mutex> lock(mappingMutex);
    mappings().push_back(Mapping{addr, length, &device});
}

Device* deviceForMapping(void* addr) {
    std::lock_guard<std::mutex> lock(mappingMutex);
    for (const Mapping& mapping : mappings()) {
        if (mapping.addr == addr) {
            return mapping.device;
        }
    }
    return nullptr;
}

void forgetMapping(void* addr) {
    std::lock_guard<std::mutex> lock(mappingMutex);
    auto& table = mappings();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->addr == addr) {
            table.erase(it);
            return;
        }
    }
}

void trace(const std::string& line) {
    const int fd = traceFd.load();
    if (fd < 0) {
        return;
    }
    const std::string text = line + '\n';
    // O_APPEND keeps lines of several processes whole; a failed trace is not the
    // program's business.
    if (real::write(fd, text.data(), text.size()) < 0) {
        return;
    }
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so BOARD_LOG= leaves tracing off.
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace core

// Leaves the trace descriptor and added devices as they are.
void reset() {
    forEachDevice([](Device& device) {
        device.reset();
        return true;
    });
    {
        std::lock_guard<std::mutex> lock(missingMutex);
        missingPaths().clear();
        anyMissing.store(false, std::memory_order_release);
    }
    clock::disable();
}

void setDeviceMissing(const char* path, bool missing) {
    std::lock_guard<std::mutex> lock(missingMutex);
    auto& paths = missingPaths();
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (*it == path) {
            if (!missing) {
                paths.erase(it);
            }
            // A path is appended only when it is not already listed, so the list has no
            // duplicates; the flag is recomputed under the lock on every path out.
            anyMissing.store(!paths.empty(), std::memory_order_release);
            return;
        }
    }
    if (missing) {
        paths.emplace_back(path);
    }
    anyMissing.store(!paths.empty(), std::memory_order_release);
}

void addDevice(Device& device) {
    for (auto& slot : addedDevices) {
        Device* expected = nullptr;
        // Slots fill in order and are never emptied here, so adding a device that is already
        // present is a no-op.
        if (slot.load() == &device || slot.compare_exchange_strong(expected, &device)) {
            return;
        }
    }
    std::abort();  // more fake devices than any test needs
}

}  // namespace board
