/*
 * Default behaviour for emulated devices, plus a helper that builds their sysfs identity files.
 * Each base method either forwards to the real system call on the descriptor (close, read, write,
 * munmap) or fails the way a driver without that operation does. A device therefore overrides only
 * what it emulates.
 */
#include "device.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "real.h"

namespace board {

std::vector<IdentityFile> sysfsIdentity(const char* node, const char* className, unsigned major, unsigned minor,
                                        const std::vector<std::pair<std::string, std::string>>& attributes) {
    // For node "/dev/i2c-2" with major 89 and minor 2, name is "i2c-2" and number is "89:2". A
    // node with no slash is used whole.
    const char* slash = strrchr(node, '/');
    const std::string name = slash != nullptr ? slash + 1 : node;
    const std::string number = std::to_string(major) + ":" + std::to_string(minor);
    std::vector<std::pair<std::string, std::string>> all = {
        {"dev", number + "\n"},
        {"uevent", "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + name + "\n"},
    };
    all.insert(all.end(), attributes.begin(), attributes.end());
    std::vector<IdentityFile> files;
    // Every attribute appears both under the class directory and under
    // /sys/dev/char/<major:minor>, so n extra attributes give 2*(n+2) files.
    for (const std::string& directory :
         {std::string("/sys/class/") + className + "/" + name, std::string("/sys/dev/char/") + number}) {
        for (const auto& [attribute, contents] : all) {
            files.push_back(IdentityFile{directory + "/" + attribute, node, contents});
        }
    }
    return files;
}

int Device::close(int fd) { return real::close(fd); }

int Device::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

ssize_t Device::read(int fd, void* buf, size_t count) { return real::read(fd, buf, count); }

ssize_t Device::write(int fd, const void* buf, size_t count) { return real::write(fd, buf, count); }

void* Device::mmap(void*, size_t, int, int, int, int64_t) {
    errno = ENODEV;
    return MAP_FAILED;
}

bool Device::duplicate(int, int) { return false; }

const std::vector<IdentityFile>& Device::identityFiles() const {
    // Allocated once and never destroyed, so the returned reference stays valid whenever it is
    // used.
    static const auto* const none = new std::vector<IdentityFile>();
    return *none;
}

int Device::munmap(void* addr, size_t length) { return real::munmap(addr, length); }

}  // namespace board
