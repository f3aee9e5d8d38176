// Records shared by vision, sensing and driving, and the process-wide services
// (memory statistics, the log stream).
#ifndef TRACKPILOT_SYSTEM_MANAGEMENT_H
#define TRACKPILOT_SYSTEM_MANAGEMENT_H

#include <pthread.h>
#include <sys/sysinfo.h>
#include <sys/time.h>

#include <cstdint>
#include <fstream>

// A camera frame, HSV image or colour mask: 180 rows of 320 pixels of 3 bytes.
// Row 0 is the top of the picture (far ahead); column 0 the left edge.
constexpr int IMAGE_WIDTH = 320;
constexpr int IMAGE_HEIGHT = 180;
constexpr int IMAGE_CHANNELS = 3;
constexpr int IMAGE_BYTES = IMAGE_WIDTH * IMAGE_HEIGHT * IMAGE_CHANNELS;
typedef uint8_t Image[IMAGE_HEIGHT][IMAGE_WIDTH][IMAGE_CHANNELS];
// What an Image parameter decays to: a pointer to the first row.
typedef uint8_t (*ImageRows)[IMAGE_WIDTH][IMAGE_CHANNELS];

struct display;
struct v4l2;
struct vpe;
struct buffer;

struct CVinfo {
    uint16_t direction;
    bool isLeftTurnDetected;
    bool isRightTurnDetected;
    bool isLeftDetected;
    bool isRightDetected;
    bool isPathStraight;
    bool isPathLeft;
    bool isPathRight;
    bool isRoadClose;
    bool isDepartedLeft;
    bool isDepartedRight;
    bool isLeftReinstation;
    bool isRightReinstation;
    bool isForwadPathExist;
    bool isWhiteLineDetected_CV;
    bool isEmergency;
    bool isCarinFront_CV;
    bool isSideRoadClose;
    bool isSideRoadClose2;
    uint16_t exitDirection;
    uint16_t passNumber;
    bool isTrafficLightsGreen;
    bool isTrafficLightsRed;
    uint8_t greenLightReply;
    bool isGreenLightRoadClose;
    bool isTunnelDetected;
    bool isUpperSafezoneDetected;
    bool isLowerSafezoneDetected;
    bool isWhiteRightDetected;
    bool isDownHillDetected;
};

struct SensorInfo {
    uint8_t line;
    int32_t distance[7];  // channels 1 to 6; element 0 is never filled
};

struct Mission {
    bool isEmergencyEnd;
    bool isRoundaboutEnd;
    bool isHorizontalEnd;
    bool isVerticalEnd;
    bool isPassEnd;
    bool isDownHillEnd;
};

struct thr_data {
    struct timeval systemTime;
    struct display* disp;
    struct v4l2* v4l2;
    struct vpe* vpe;
    struct buffer** input_bufs;
    struct buffer* capt;
    int32_t index;
    int32_t msgq_id;
    bool bfull_screen;
    bool bstream_start;
    pthread_t threads[4];
    CVinfo cvResult;
    SensorInfo sensorInfo;
    Mission mission;
    bool horizonParkingRequest;
    bool verticalParkingRequest;
    bool passRequest;
    bool roundaboutRequest;
};

// Memory statistics from one sysinfo snapshot taken at construction; the
// getters never take a new one.
class System_resource {
public:
    System_resource();
    // For tests: the snapshot comes from `query` instead of the system call.
    explicit System_resource(int (*query)(struct sysinfo*));

    uint64_t getTotalVirtualMem();
    uint64_t getVirtualMemUsed();
    uint64_t getTotalPhysMem();
    uint64_t getPhysMemUsed();

private:
    struct sysinfo memInfo;
    int64_t totalVirtualMem;
    int64_t virtualMemUsed;
    int64_t totalPhysMem;
    int64_t physMemUsed;
};

// The log file "log", open (and truncated) before any other static object of
// the program is constructed, so code that runs during start-up may write to it.
extern std::ofstream fileout;
extern System_resource system_resource;

#endif
