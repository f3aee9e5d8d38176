#ifndef BOARD_EMULATOR_DEVICE_H
#define BOARD_EMULATOR_DEVICE_H

// One emulated device = one class derived from board::Device, in a file of its own,
// named after the device it replaces (VehicleController, DistanceConverter, ...).
//
// The interposed system calls route by path (open, stat) and by descriptor (close,
// ioctl, read, write, mmap, fstat); everything else goes to the C library untouched.
// A model always hands out a real kernel descriptor (pty, eventfd, memfd, socketpair
// end ...), so select/poll/close/fcntl on it stay sane even where nothing is routed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace board {

// A filesystem node the model makes appear: stat answers with `mode` and `rdev`
// (e.g. S_IFDIR | 0755 for "/dev/dri", S_IFCHR | 0666 with deviceNumber(226, 0) for
// "/dev/dri/card0"), open of the path reaches the model.
struct Node {
    const char* path;
    mode_t mode;
    dev_t rdev;
};

// A read-only file where clients look for a device's identity (a sysfs attribute
// such as "/sys/class/i2c-dev/i2c-2/name"); the directories above it appear with
// it. It is there while `node` (the path of one of the model's nodes) is.
struct IdentityFile {
    std::string path;
    const char* node;
    std::string contents;
    // Non-empty: the entry is a symbolic link to this absolute path (sysfs's
    // "subsystem" and "driver" links), and `contents` is unused.
    std::string link = {};
};

// The sysfs identity of character device `node` (major:minor) in class `className`
// ("i2c-dev", "tty", ...): "dev", "uevent" and the given attributes (name,
// contents), both under /sys/class/<class>/<device name>/ and /sys/dev/char/<M:m>/.
std::vector<IdentityFile> sysfsIdentity(const char* node, const char* className, unsigned major,
                                        unsigned minor,
                                        const std::vector<std::pair<std::string, std::string>>& attributes);

struct NodeList {
    const Node* first;
    size_t count;
    const Node* begin() const { return first; }
    const Node* end() const { return first + count; }
};

// makedev() as a constant expression (Linux's encoding), for constexpr node tables.
constexpr dev_t deviceNumber(unsigned major, unsigned minor) {
    return static_cast<dev_t>((static_cast<uint64_t>(major & 0xFFFFF000u) << 32) | ((major & 0xFFFu) << 8) |
                              (static_cast<uint64_t>(minor & 0xFFFFFF00u) << 12) | (minor & 0xFFu));
}

template <size_t N>
constexpr NodeList nodeList(const Node (&nodes)[N]) {
    return NodeList{nodes, N};
}

class Device {
public:
    virtual ~Device() = default;

    virtual const char* name() const = 0;
    virtual NodeList nodes() const = 0;

    // Identity files of the model's nodes (default: none). Built once; the
    // emulator keeps the reference.
    virtual const std::vector<IdentityFile>& identityFiles() const;

    // Open of one of nodes(): returns a real kernel descriptor the model owns, or -1
    // with errno set. `flags` are the caller's open flags (honour O_CLOEXEC, O_NONBLOCK).
    virtual int open(const Node& node, int flags) = 0;

    // Calls on a descriptor this model returned from open. The defaults: close and
    // read/write go to the kernel descriptor, ioctl fails with ENOTTY, mmap with ENODEV.
    virtual int close(int fd);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t read(int fd, void* buf, size_t count);
    virtual ssize_t write(int fd, const void* buf, size_t count);
    virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset);
    // Unmap of a range this model's mmap returned (default: the kernel's munmap).
    virtual int munmap(void* addr, size_t length);
    // Called before a select or poll that waits on `fd`: the model makes readable
    // what is due, and gives the board-clock time (CLOCK_MONOTONIC, ns) at which
    // more becomes readable, or 0. The wait then wakes at that time to ask again.
    virtual int64_t pendingEventNs(int fd) {
        (void)fd;
        return 0;
    }

    // `copy` has just been made a duplicate of `fd` (dup, dup2, dup3, fcntl
    // F_DUPFD): true when the model follows it, so that calls on the copy reach the
    // model too and close() is called for each. The default: the copy is left a
    // plain kernel descriptor.
    virtual bool duplicate(int fd, int copy);

    // Back to power-on: registers, values, faults and logs. Open descriptors stay open.
    virtual void reset() {}
    // Settings for a preloaded program, read once when the emulator loads.
    virtual void configureFromEnvironment() {}
};

}  // namespace board

// Defines Class::instance() (one model object per process, never destroyed, so it
// outlives every static destructor that may still close a descriptor) and the
// accessor the registry uses. Put it in the model's .cpp and add the class to
// device_list.h.
// NOLINTBEGIN(bugprone-macro-parentheses): a class name, never an expression
#define BOARD_DEVICE_INSTANCE(Class)              \
    Class& Class::instance() {                    \
        static Class* const device = new Class(); \
        return *device;                           \
    }                                             \
    board::Device& Class##Instance() { return Class::instance(); }
// NOLINTEND(bugprone-macro-parentheses)

#endif
