#include "v4l2.h"
