#include "image_processing.h"
