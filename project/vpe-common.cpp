#include "vpe-common.h"
