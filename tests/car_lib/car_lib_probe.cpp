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
    printf("distance %d %d\n", DistanceSensor(1), DistanceSensor(6));
    return 0;
}
