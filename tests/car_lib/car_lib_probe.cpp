// A program that uses car_lib alone, as the application does, and prints what it
// reads; run under the preloaded board emulator.
#include <stdio.h>

#include "car_lib.h"

int main() {
    CarControlInit();
    DesireSpeed_Write(300);
    Steering_Write(1500);
    CarLight_Write(3);
    printf("line sensor %d\n", LineSensor_Read());
    printf("speed %d\n", DesireSpeed_Read());
    const int front = DistanceSensor(1);
    const int left = DistanceSensor(6);
    printf("distance %d %d\n", front, left);
    return 0;
}
