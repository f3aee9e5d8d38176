// Driving control: the per-frame decisions of the car (Driver::drive) and the
// staged manoeuvres of the course (roundabout, tunnel, parking, passing), plus
// the sensor sampling (Sensor). Every command reaches the car through car_lib.
//
// One Driver lives for the whole run and is used from one thread. The drive
// loop and the manoeuvres count frames (about 30 per second) and read the wall
// clock (gettimeofday) for their longer windows.
#ifndef TRACKPILOT_CAR_CONTROL_H
#define TRACKPILOT_CAR_CONTROL_H

#include <sys/time.h>

#include <cstdint>

#include "system_management.h"

// Lane-following state. isGoing and isEnteringCurve may both be set: the car
// then behaves as Going.
struct DriveState {
    bool isGoing;
    bool isTurningRight;
    bool isTurningLeft;
    bool isEnteringCurve;
    bool isWhiteLineDetected;  // never set
};

// Parking-spot detection: the bay's kind, and the window since the last wall.
struct ParkingState {
    bool horizontalDetected;
    bool verticalDetected;
    struct timeval startTime;  // last frame with a wall beside the front side sensor
    struct timeval endTime;
};

// White-line timer: the camera's last white line.
struct RoundaboutState {
    struct timeval startTime;
    struct timeval endTime;
};

struct PassState {
    struct timeval startTime;  // when the roundabout was requested
    struct timeval endTime;
    uint16_t leftNumber;
    uint16_t rightNumber;
    bool direction;  // unused
};

// One row of a manoeuvre table; the tables live in car_control.cpp.
struct ManoeuvreStage;

class Sensor {
public:
    Sensor();
    // Line sensor byte, then distance channels 1 to 6; distance[0] stays 0.
    SensorInfo getInfo();

private:
    SensorInfo sensorInfo;
};

class Driver {
public:
    Driver();

    // One decision per frame: emergency stop, lights, mission requests,
    // cruising speed and lane following.
    void drive(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo);
    // Blocks until something comes close to the front sensor, then flashes
    // lights and alarm once.
    void waitStartSignal();

    // Staged manoeuvres, one step per frame while their request flag is set.
    void roundabout(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo);
    void horizonPark(thr_data* data, SensorInfo sensorInfo);
    void verticalPark(thr_data* data, SensorInfo sensorInfo);
    void pass(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo);
    // The two sides of the passing manoeuvre; pass picks one once it has
    // looked both ways. They share one stage counter.
    void passLeft(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo);
    void passRight(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo);

    // Tunnel steering: one correction per call from the two side sensors.
    void goTunnel();

    // The passing manoeuvre stands in its final stage, which holds the car
    // stopped on every call: the course is over and the run may end.
    bool isPassFinished() const { return passEnteringStage >= 6 && passStage >= 19; }

private:
    enum class Side : uint8_t { Left, Right };

    bool isWhiteLineDetected(SensorInfo sensorInfo);
    bool TurnDetected(CVinfo cvInfo);
    bool LineDetected(CVinfo cvInfo);
    bool Turning(DriveState driveState);
    void StateisEnteringCurve(DriveState* state);
    void StateisGoing(DriveState* state);
    uint32_t getOptime(timeval start, timeval end);
    bool msDelay(uint16_t mstime);

    void updateParkingState(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo, ParkingState* parkingState);
    void resetParkingState(ParkingState* parkingState);
    void requestHorizonParking(thr_data* data);
    void requestVerticalParking(thr_data* data);

    void followLane(const CVinfo& cvInfo, const SensorInfo& sensorInfo);
    void passAround(Side side, thr_data* data, const CVinfo& cvInfo, const SensorInfo& sensorInfo);
    // Runs one table row; true when the row's condition held (the caller then
    // moves to the next row).
    bool runStage(const ManoeuvreStage& stage, Side side, thr_data* data, const CVinfo& cvInfo,
                  const SensorInfo& sensorInfo);

    DriveState driveState;
    ParkingState parkingState;
    RoundaboutState roundaboutState;
    PassState passState;
    float I_term;
    float prev_error;
    uint8_t emergencyTimeout;
    uint16_t globalDelay;
    uint8_t parkingStage;
    uint8_t horizonParkingStage;
    uint8_t verticalParkingStage;
    uint8_t passStage;
    uint8_t passEnteringStage;
    uint8_t roundaboutStage;
    uint8_t greenLightDirection;
};

#endif
