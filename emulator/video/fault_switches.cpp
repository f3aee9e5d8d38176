// Faults of the video device models for a preloaded program, from the
// environment (a test in the same process calls failIoctl directly):
//
//   BOARD_DROP_FLIP_EVENTS=1: page flips happen, their events never come.
//   BOARD_IOCTL_FAULTS=<device>:<request>:<errno>[:<times>[:<skip>]],...
//
// e.g. /dev/video1:DQBUF:EIO:1:30 (the 31st dequeue of the camera fails once).
// <request> is a V4L2 name without VIDIOC_ (QBUF, DQBUF, S_FMT ...) or a
// number; <errno> a name (EIO, EINVAL ...) or a number; <times> -1 means every
// call from then on. An entry that does not parse is reported on standard
// error and ignored.

#include <errno.h>
#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "camera.h"
#include "core/core.h"
#include "omapdrm.h"
#include "vpe.h"

namespace board::core {

namespace {

struct Name {
    const char* text;
    unsigned long value;
};

const Name kRequests[] = {
    {"QUERYCAP", VIDIOC_QUERYCAP},   {"ENUM_FMT", VIDIOC_ENUM_FMT}, {"G_FMT", VIDIOC_G_FMT},
    {"S_FMT", VIDIOC_S_FMT},         {"TRY_FMT", VIDIOC_TRY_FMT},   {"REQBUFS", VIDIOC_REQBUFS},
    {"QBUF", VIDIOC_QBUF},           {"DQBUF", VIDIOC_DQBUF},       {"STREAMON", VIDIOC_STREAMON},
    {"STREAMOFF", VIDIOC_STREAMOFF}, {"S_CTRL", VIDIOC_S_CTRL},     {"G_CTRL", VIDIOC_G_CTRL},
    {"S_CROP", VIDIOC_S_CROP},       {"G_CROP", VIDIOC_G_CROP},
};

const Name kErrors[] = {
    {"EIO", EIO},       {"EINVAL", EINVAL}, {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM},       {"EAGAIN", EAGAIN},
    {"EINTR", EINTR},   {"ENODEV", ENODEV}, {"EPIPE", EPIPE},   {"ETIMEDOUT", ETIMEDOUT}, {"EFAULT", EFAULT},
    {"ENOSPC", ENOSPC}, {"EPERM", EPERM},   {"EACCES", EACCES}, {"ERANGE", ERANGE},
};

template <size_t N>
bool lookUp(const Name (&names)[N], const std::string& text, unsigned long* value) {
    for (const Name& n : names) {
        if (text == n.text) {
            *value = n.value;
            return true;
        }
    }
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0';
}

bool toInt(const std::string& text, long* value) {
    char* end = nullptr;
    *value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0';
}

// One entry; false when it does not parse or names no video device.
bool apply(const std::string& entry) {
    std::string fields[5];
    int count = 0;
    std::istringstream in(entry);
    for (std::string field; count < 5 && std::getline(in, field, ':');) {
        fields[count++] = field;
    }
    unsigned long request = 0, err = 0;
    long times = 1, skip = 0;
    if (count < 3 || !in.eof() || !lookUp(kRequests, fields[1], &request) ||
        !lookUp(kErrors, fields[2], &err) || (count > 3 && !toInt(fields[3], &times)) ||
        (count > 4 && !toInt(fields[4], &skip))) {
        return false;
    }
    const int e = static_cast<int>(err);
    const int t = static_cast<int>(times), k = static_cast<int>(skip);
    if (fields[0] == "/dev/video1") {
        Camera::instance().failIoctl(request, e, t, k);
    } else if (fields[0] == "/dev/video0") {
        Vpe::instance().failIoctl(request, e, t, k);
    } else if (fields[0] == "/dev/dri/card0") {
        OmapDrm::instance().failIoctl(request, e, t, k);
    } else {
        return false;
    }
    return true;
}

}  // namespace

void configureFaultSwitches() {
    if (const char* drop = env("BOARD_DROP_FLIP_EVENTS")) {
        OmapDrm::instance().dropFlipEvents(std::atoi(drop) != 0);
    }
    const char* faults = env("BOARD_IOCTL_FAULTS");
    if (faults == nullptr) {
        return;
    }
    std::istringstream in(faults);
    for (std::string entry; std::getline(in, entry, ',');) {
        if (!entry.empty() && !apply(entry)) {
            std::fprintf(stderr, "board emulator: BOARD_IOCTL_FAULTS entry '%s' ignored\n", entry.c_str());
        }
    }
}

}  // namespace board::core
