#ifndef TRACKPILOT_UTIL_H
#define TRACKPILOT_UTIL_H

#endif
