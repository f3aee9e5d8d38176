#ifndef TRACKPILOT_CV_H
#define TRACKPILOT_CV_H

#endif
