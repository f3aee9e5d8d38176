// Path and descriptor routing of the interposed calls, with a fake device of the
// test's own next to the board's.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "real.h"

// These are glibc's fortified open entry points. They are declared here so the test can call them
// directly.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);

namespace {

// A character node with device number 240:3 and a directory node. Opening the directory is refused
// by FakeDevice::open.
constexpr board::Node kFakeNodes[] = {
    {"/dev/fake0", S_IFCHR | 0600, board::deviceNumber(240, 3)},
    {"/dev/fakedir", S_IFDIR | 0755, 0},
};
constexpr size_t kPage = 4096;

// Hands out a two-page memfd; page n is filled with the byte 'A' + n.
class FakeDevice : public board::Device {
public:
    const char* name() const override { return "FakeDevice"; }
    board::NodeList nodes() const override { return board::nodeList(kFakeNodes); }
    // Records each call. A directory is refused with EISDIR. Any other node gets a memfd of two
    // pages, page 0 filled with 'A' and page 1 with 'B', and O_CLOEXEC is passed on as
    // MFD_CLOEXEC.
    int open(const board::Node& node, int flags) override {
        calls.push_back(std::string("open ") + node.path);
        if (S_ISDIR(node.mode)) {
            errno = EISDIR;
            return -1;
        }
        const int fd = memfd_create("fake", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
        for (char page : {'A', 'B'}) {
            const std::string fill(kPage, page);
            board::real::write(fd, fill.data(), fill.size());
        }
        // Rewinds after filling so the first read through the descriptor returns 'A'.
        lseek(fd, 0, SEEK_SET);
        return fd;
    }
    int close(int fd) override {
        calls.push_back("close");
        return board::real::close(fd);
    }
    // Always answers 42 and keeps the argument pointer, so the test can check the pointer arrives
    // unchanged.
    int ioctl(int, unsigned long request, void* arg) override {
        calls.push_back("ioctl " + std::to_string(request));
        lastArg = arg;
        return 42;
    }
    ssize_t read(int fd, void* buf, size_t count) override {
        calls.push_back("read");
        return board::real::read(fd, buf, count);
    }
    ssize_t write(int fd, const void* buf, size_t count) override {
        calls.push_back("write");
        return board::real::write(fd, buf, count);
    }
    // The offset is recorded so the test can see a mapping at page 1 reaching the model as "mmap
    // 4096".
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) override {
        calls.push_back("mmap " + std::to_string(offset));
        return board::real::mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void* addr, size_t length) override {
        calls.push_back("munmap");
        return board::real::munmap(addr, length);
    }

    std::vector<std::string> calls;
    void* lastArg = nullptr;
};

// The device is created and added on the first call, and every later call and test gets the same
// object. The tests rely on it staying registered across board::reset.
FakeDevice& fake() {
    static FakeDevice* const device = [] {
        auto* d = new FakeDevice();
        board::addDevice(*d);
        return d;
    }();
    return *device;
}

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        // The call log outlives the tests, so it is emptied before each one.
        fake().calls.clear();
    }
    void TearDown() override { board::reset(); }
};

// Each stat-family call, access and statx reports the node's emulated type and device numbers. The
// nodes carry no extended attributes: lgetxattr fails with ENODATA and listxattr returns 0.
TEST_F(Routing, StatSeesEmulatedNodes) {
    struct {
        const char* path;
        mode_t type;
        unsigned major, minor;
    } const nodes[] = {
        {"/dev/ttyS2", S_IFCHR, 4, 66},
        {"/dev/i2c-2", S_IFCHR, 89, 2},
        {"/dev/fake0", S_IFCHR, 240, 3},
        {"/dev/fakedir", S_IFDIR, 0, 0},
    };
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.path);
        struct stat st;
        struct stat64 st64;
        ASSERT_EQ(stat(n.path, &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, n.type);
        EXPECT_EQ(major(st.st_rdev), n.major);
        EXPECT_EQ(minor(st.st_rdev), n.minor);
        ASSERT_EQ(stat64(n.path, &st64), 0);
        EXPECT_EQ(st64.st_mode & S_IFMT, n.type);
        EXPECT_EQ(st64.st_rdev, st.st_rdev);
        ASSERT_EQ(lstat(n.path, &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, n.type);
        ASSERT_EQ(fstatat(AT_FDCWD, n.path, &st, 0), 0);
        EXPECT_EQ(st.st_rdev, st64.st_rdev);
        EXPECT_EQ(access(n.path, R_OK | W_OK), 0);
        struct statx stx;
        ASSERT_EQ(statx(AT_FDCWD, n.path, 0, STATX_BASIC_STATS, &stx), 0);
        EXPECT_EQ(stx.stx_mode & S_IFMT, n.type);
        EXPECT_EQ(stx.stx_rdev_major, n.major);
        EXPECT_EQ(stx.stx_rdev_minor, n.minor);
        char label[64];
        errno = 0;
        EXPECT_EQ(lgetxattr(n.path, "security.selinux", label, sizeof label), -1) << "no label, no ACL";
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(listxattr(n.path, label, sizeof label), 0);
    }
}

TEST_F(Routing, MissingDeviceIsNotThere) {
    for (const char* path : {"/dev/fake0", "/dev/ttyS2", "/dev/i2c-2"}) {
        SCOPED_TRACE(path);
        // A missing device fails open, stat and access with ENOENT, before the model is called.
        // Clearing the flag brings the node back.
        board::setDeviceMissing(path, true);
        struct stat st;
        errno = 0;
        EXPECT_EQ(open(path, O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
        errno = 0;
        EXPECT_EQ(stat(path, &st), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(access(path, F_OK), -1);

        board::setDeviceMissing(path, false);
        EXPECT_EQ(stat(path, &st), 0);
    }
    EXPECT_EQ(fake().calls, std::vector<std::string>{}) << "a missing device is never asked";
}

// Each open variant is routed to the model. fstat on the descriptor returns the node's 240:3
// rather than the memfd's own data. close is routed too, giving exactly two log entries per
// variant.
TEST_F(Routing, EveryOpenVariantReachesTheModel) {
    const std::pair<const char*, std::function<int()>> opens[] = {
        {"open", [] { return open("/dev/fake0", O_RDWR | O_CLOEXEC); }},
        {"open64", [] { return open64("/dev/fake0", O_RDWR); }},
        {"openat", [] { return openat(AT_FDCWD, "/dev/fake0", O_RDWR); }},
        {"openat64", [] { return openat64(AT_FDCWD, "/dev/fake0", O_RDWR); }},
        {"__open_2", [] { return __open_2("/dev/fake0", O_RDWR); }},
        {"__open64_2", [] { return __open64_2("/dev/fake0", O_RDWR); }},
    };
    for (const auto& [name, call] : opens) {
        SCOPED_TRACE(name);
        fake().calls.clear();
        const int fd = call();
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the descriptor reports the node, not the memfd";
        EXPECT_EQ(st.st_rdev, board::deviceNumber(240, 3));
        struct stat64 st64;
        ASSERT_EQ(fstat64(fd, &st64), 0);
        EXPECT_EQ(st64.st_rdev, board::deviceNumber(240, 3));
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(fake().calls, (std::vector<std::string>{"open /dev/fake0", "close"}));
    }
    errno = 0;
    EXPECT_EQ(open("/dev/fakedir", O_RDONLY), -1) << "the model's refusal reaches the caller";
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(Routing, DescriptorCallsReachTheModel) {
    const int fd = open("/dev/fake0", O_RDWR);
    ASSERT_GE(fd, 0);
    int argument = 0;
    EXPECT_EQ(ioctl(fd, 0xC0DEu, &argument), 42);
    EXPECT_EQ(fake().lastArg, &argument);

    char byte = 0;
    // The first read returns 'A' because open rewound the memfd. The write then lands at position
    // 1.
    EXPECT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, 'A');
    EXPECT_EQ(write(fd, "z", 1), 1);

    // A mapping at an offset, as a DRM buffer object is mapped through its device.
    void* second = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, kPage);
    ASSERT_NE(second, MAP_FAILED);
    EXPECT_EQ(static_cast<const char*>(second)[0], 'B');
    EXPECT_EQ(munmap(second, kPage), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"open /dev/fake0", "ioctl " + std::to_string(0xC0DEu),
                                                      "read", "write", "mmap 4096", "munmap", "close"}));

    // The number, reused by an ordinary descriptor, is no longer the model's.
    fake().calls.clear();
    // A pipe may get the number just closed. Since the log stays empty, closing must have dropped
    // the number from the routing, and an anonymous mapping with descriptor -1 is not routed
    // either.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_EQ(write(pipeEnds[1], "p", 1), 1);
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'p');
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    void* anonymous = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    EXPECT_EQ(munmap(anonymous, kPage), 0);
    EXPECT_EQ(fake().calls, std::vector<std::string>{});
}

TEST_F(Routing, OtherPathsGoToTheSystem) {
    struct stat st;
    // /dev/null keeps its real device number 1:3, so paths outside the table reach the system
    // unchanged.
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    const int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(close(fd), 0);
    errno = 0;
    EXPECT_EQ(open("/dev/ttyS2x", O_RDWR), -1) << "only exact paths are emulated";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fake().calls, std::vector<std::string>{});
}

}  // namespace

namespace {

// What a client reads from an identity file through open and read.
std::string readWhole(const char* path) {
    // Failures come back as their strerror text in angle brackets, such as "<No such file or
    // directory>", so tests can compare them as strings. A single read of at most 256 bytes is
    // made.
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return "<" + std::string(strerror(errno)) + ">";
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "<read failed>";
}

// Returns every entry, "." and ".." included, or an empty list if the directory cannot be opened.
std::vector<std::string> listing(const char* path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Each file reads the same through open and read as through fopen. The check on fopen only
// requires the first line to be a prefix of the contents. stat reports a regular file whose size
// is the contents' length, and opening for writing fails with EACCES.
TEST_F(Routing, IdentityFilesWhereClientsLook) {
    struct {
        const char* path;
        const char* contents;
    } const files[] = {
        {"/sys/class/i2c-dev/i2c-2/name", "OMAP I2C adapter\n"},
        {"/sys/class/i2c-dev/i2c-2/dev", "89:2\n"},
        {"/sys/dev/char/89:2/uevent", "MAJOR=89\nMINOR=2\nDEVNAME=i2c-2\n"},
        {"/sys/class/tty/ttyS2/uartclk", "48000000\n"},
        {"/sys/dev/char/4:66/line", "2\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(readWhole(f.path), f.contents);
        FILE* stream = fopen(f.path, "r");
        ASSERT_NE(stream, nullptr);
        char line[64] = {};
        EXPECT_NE(fgets(line, sizeof line, stream), nullptr);
        fclose(stream);
        EXPECT_EQ(std::string(f.contents).rfind(line, 0), 0u) << "fopen reads the same";
        struct stat st;
        ASSERT_EQ(stat(f.path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, off_t(strlen(f.contents)));
        errno = 0;
        EXPECT_EQ(open(f.path, O_WRONLY), -1) << "read-only, as sysfs attributes are";
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(fopen(f.path, "w"), nullptr);
    }
    struct stat st;
    ASSERT_EQ(stat("/sys/class/i2c-dev/i2c-2", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    auto bus = listing("/sys/class/i2c-dev");
    std::sort(bus.begin(), bus.end());
    EXPECT_EQ(bus, (std::vector<std::string>{".", "..", "i2c-2"}));
    EXPECT_FALSE(listing("/proc/self").empty()) << "other directories are the system's";

    // Marking /dev/i2c-2 missing removes its sysfs files and the now-empty class directory, while
    // the serial line's files stay readable.
    board::setDeviceMissing("/dev/i2c-2", true);
    EXPECT_EQ(readWhole("/sys/class/i2c-dev/i2c-2/name"), "<No such file or directory>");
    EXPECT_EQ(stat("/sys/class/i2c-dev", &st), -1) << "nothing left in it";
    EXPECT_EQ(readWhole("/sys/class/tty/ttyS2/line"), "2\n") << "the serial line is still there";
}

}  // namespace
