#include "car_lib.h"
