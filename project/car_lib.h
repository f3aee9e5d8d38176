#ifndef TRACKPILOT_CAR_LIB_H
#define TRACKPILOT_CAR_LIB_H

// Vehicle interface: the serial command protocol of the vehicle controller board
// ("/dev/ttyS2", 19200 8N1 raw) and the distance sensors behind the converter on
// I2C bus 2. Free functions over two module-private descriptors; no locking, so
// every call must come from one thread (or be serialised by the caller).
//
// CarControlInit must run once before anything else here; it ends the process
// with exit status 1 when a device cannot be opened.
//
// 8-bit statuses and gains are unsigned bytes, 16-bit values signed short,
// 32-bit values signed int: exactly what travels on the wire.

void CarControlInit(void);

// 0x90 speed control on/off
void SpeedControlOnOff_Write(unsigned char status);
unsigned char SpeedControlOnOff_Read(void);

// 0x91 speed set-point
void DesireSpeed_Write(signed short speed);
signed short DesireSpeed_Read(void);

// 0x92..0x94 speed PID gains
void SpeedPIDProportional_Write(unsigned char gain);
unsigned char SpeedPIDProportional_Read(void);
void SpeedPIDIntegral_Write(unsigned char gain);
unsigned char SpeedPIDIntegral_Read(void);
void SpeedPIDDifferential_Write(unsigned char gain);
unsigned char SpeedPIDDifferential_Read(void);

// 0x96 position control on/off
void PositionControlOnOff_Write(unsigned char status);
unsigned char PositionControlOnOff_Read(void);

// 0x97 encoder target of the position loop
void DesireEncoderCount_Write(signed int position);
signed int DesireEncoderCount_Read(void);

// 0x98 position loop gain
void PositionProportionPoint_Write(unsigned char gain);
unsigned char PositionProportionPoint_Read(void);

// 0xA0 lights: 1 front, 2 rear, 3 both, anything else off
void CarLight_Write(unsigned char status);
// 0xA1 winkers: 1 right, 2 left, 3 both, anything else off
void Winker_Write(unsigned char status);
// 0xA2 alarm: 0xFF on, anything else off
void Alarm_Write(unsigned char status);

// 0xA3 steering servo: 1000 full right .. 1500 straight .. 2000 full left
void Steering_Write(signed short angle);
signed short SteeringServoControl_Read(void);

// 0xA5 camera pan servo, 0xA7 camera tilt servo
void CameraXServoControl_Write(signed short angle);
signed short CameraXServoControl_Read(void);
void CameraYServoControl_Write(signed short angle);
signed short CameraYServoControl_Read(void);

// 0xB0 wheel encoder count
void EncoderCounter_Write(signed int position);
signed int EncoderCounter_Read(void);

// 0xB1 floor line sensors, one bit per sensor
unsigned char LineSensor_Read(void);

// Raw 12-bit count (0..4095, larger is nearer) of distance sensor `channel`
// (1 front, 2 right side, 3 behind it, 4 watched when reversing, 6 left side).
// Blocks for 4 ms.
// A channel outside 1..6 prints "channel error." and returns 0 without touching
// the bus; a failed bus read is reported on standard error and returns the
// channel's last good reading (0 before the first one).
int DistanceSensor(int channel);

// Safety. CarLib_SafeStop makes the car safe (speed 0, steering 1500, alarm
// off) with three prepared frames written straight to the serial line: no
// trace line, no observer, nothing but write(2), so a signal handler may call
// it. It does nothing before CarControlInit has opened the line.
void CarLib_SafeStop(void);
// False when CarControlInit could not select the converter: every distance
// read then fails.
bool CarLib_ConverterAddressed(void);
// Distance reads that failed in a row, on any channel, since the last good one.
int CarLib_FailedDistanceReads(void);

// Recording of drive logs: while an observer is set, every call above reports
// itself to it: a command written (kind 1, command byte, the value as sent on
// the wire), a register read (kind 2, command byte, the value returned) and a
// distance reading (kind 3, channel 1..6, the count returned). Unset (the
// default) it costs one test per call. Same single-thread rule as the rest.
enum { CARLIB_EVENT_WRITE = 1, CARLIB_EVENT_READ = 2, CARLIB_EVENT_DISTANCE = 3 };
typedef void (*CarLibObserver)(void* context, int kind, int code, int value);
void CarLib_SetObserver(CarLibObserver observer, void* context);

#endif
