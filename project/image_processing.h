// Colour imaging: BGR24 to HSV conversion, HSV-range colour masks, mask
// composition and drawing for display.
#ifndef TRACKPILOT_IMAGE_PROCESSING_H
#define TRACKPILOT_IMAGE_PROCESSING_H

#include <cstdint>

#include "system_management.h"

// Colour names accepted by colorFilter.
constexpr uint8_t YELLOW = 0;
constexpr uint8_t RED = 1;
constexpr uint8_t GREEN = 2;
constexpr uint8_t WHITE = 3;

// HSV image: byte 0 hue in half-degrees (0 to 179), byte 1 saturation, byte 2 value.
// Holds no state: one object serves any number of frames and threads.
class BGR24_to_HSV {
public:
    // des may be the same image as src.
    void bgr24_to_hsv(Image src, Image des);

private:
    // Largest channel; *V_BGR = 0 blue, 1 green, 2 red. Ties go to the earlier channel.
    static uint8_t getMaxBGR_VBGR(uint8_t b, uint8_t g, uint8_t r, uint8_t* V_BGR);
    static uint8_t getMinBGR(uint8_t b, uint8_t g, uint8_t r);
};

// Cuts an HSV image into a colour mask: hits carry the marker colour (every
// byte non-zero), misses are (0, 0, 0).
class colorFilter {
public:
    // colorName: YELLOW, RED, GREEN or WHITE. Any other name is logged and gives
    // a filter that accepts nothing.
    explicit colorFilter(uint8_t colorName);
    // des may be the same image as src.
    void detectColor(Image src, Image des);

private:
    // Lower limits exclusive, upper limits inclusive.
    bool inRange(uint8_t h, uint8_t s, uint8_t v);

    // The ranges and marker colour per byte of a row, for the row kernel.
    struct RowPattern {
        // A byte passes when (uint8_t)(value - lowest) < count.
        uint8_t lowest[IMAGE_WIDTH * IMAGE_CHANNELS];
        uint8_t count[IMAGE_WIDTH * IMAGE_CHANNELS];
        // markerAt[k][j]: the marker byte of byte j when j is byte k of its pixel, else 0.
        uint8_t markerAt[IMAGE_CHANNELS][IMAGE_WIDTH * IMAGE_CHANNELS];
    };
    void buildRowPattern();

    uint8_t r, g, b;
    uint8_t HUE_MAX, HUE_MIN;
    uint8_t SAT_MAX, SAT_MIN;
    uint8_t VAL_MAX, VAL_MIN;
    RowPattern rowPattern;
};

// Pictures for the display. Lines are blue (255, 0, 0), dots green (0, 255, 0).
// Coordinates outside the image are clipped: nothing is written outside it.
class Draw {
public:
    // des = yellow + green + red + white, per byte, modulo 256. des may be one of the masks.
    void mixColor(Image yellow, Image green, Image red, Image white, Image des);
    // Row y, columns x_start up to but not including x_end.
    void horizontal_line(Image des, uint16_t y, uint16_t x_start, uint16_t x_end);
    // Column x, rows y_start up to but not including y_end.
    void vertical_line(Image des, uint16_t x, uint16_t y_start, uint16_t y_end);
    void dot(Image des, uint16_t x, uint16_t y);
};

#endif
