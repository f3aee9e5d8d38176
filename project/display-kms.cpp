#include "display-kms.h"
