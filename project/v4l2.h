#ifndef TRACKPILOT_V4L2_H
#define TRACKPILOT_V4L2_H

#endif
