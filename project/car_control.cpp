#include "car_control.h"
