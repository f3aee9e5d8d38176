/*
 * Default behaviour of board::Device and the sysfs identity builder. The descriptor defaults pass
 * close, read, write and munmap straight to the real kernel calls, refuse ioctl and mmap, and
 * decline to follow duplicates, so a model overrides only what it emulates. sysfsIdentity turns
 * one character node into identity files under two sysfs directories.
 */
#include "device.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "real.h"

namespace board {

std::vector<IdentityFile> sysfsIdentity(const char* node, const char* className, unsigned major,
                                        unsigned minor,
                                        const std::vector<std::pair<std::string, std::string>>& attributes) {
    const char* slash = strrchr(node, '/');
    // The device name is what follows the last slash, so "/dev/i2c-2" gives "i2c-2"; a path
    // without a slash is used whole.
    const std::string name = slash != nullptr ? slash + 1 : node;
    std::string number = std::to_string(major);
    number += ':';
    number += std::to_string(minor);
    std::string uevent = "MAJOR=";
    uevent += std::to_string(major);
    uevent += "\nMINOR=";
    uevent += std::to_string(minor);
    uevent += "\nDEVNAME=";
    uevent += name;
    uevent += '\n';
    // "dev" and "uevent" come first and the caller's attributes follow in order, with duplicates
    // kept.
    std::vector<std::pair<std::string, std::string>> all = {{"dev", number + '\n'}, {"uevent", uevent}};
    all.insert(all.end(), attributes.begin(), attributes.end());

    std::string classDirectory = "/sys/class/";
    classDirectory += className;
    classDirectory += '/';
    classDirectory += name;
    std::vector<IdentityFile> files;
    // Every attribute appears in both directories, so major 89, minor 2 and one extra attribute
    // give six files.
    for (const std::string& directory : {classDirectory, "/sys/dev/char/" + number}) {
        for (const auto& [attribute, contents] : all) {
            std::string path = directory;
            path += '/';
            path += attribute;
            files.push_back(IdentityFile{path, node, contents});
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
    // Allocated once and never freed, so the returned reference stays valid even during static
    // destruction.
    static const auto* const none = new std::vector<IdentityFile>();
    return *none;
}

int Device::munmap(void* addr, size_t length) { return real::munmap(addr, length); }

}  // namespace board
