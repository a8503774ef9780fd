/* Prompt groups of fields (the promptgroup() attribute). */
#ifndef INC_guigroup_H
#define INC_guigroup_H

#ifdef __cplusplus
extern "C" {
#endif

/* Numbers run from 1 to 25 without gaps, so GUI_NTYPES equals the last value and gives the size of
   pamapguiGroup. */
#define GUI_COMMON    1
#define GUI_ALARMS    2
#define GUI_BITS1     3
#define GUI_BITS2     4
#define GUI_CALC      5
#define GUI_CLOCK     6
#define GUI_COMPRESS  7
#define GUI_CONVERT   8
#define GUI_DISPLAY   9
#define GUI_HIST      10
#define GUI_INPUTS    11
#define GUI_LINKS     12
#define GUI_MBB       13
#define GUI_MOTOR     14
#define GUI_OUTPUT    15
#define GUI_PID       16
#define GUI_PULSE     17
#define GUI_SELECT    18
#define GUI_SEQ1      19
#define GUI_SEQ2      20
#define GUI_SEQ3      21
#define GUI_SUB       22
#define GUI_TIMER     23
#define GUI_WAVE      24
#define GUI_SCAN      25
#define GUI_NTYPES    25

/* Pairs a prompt group's name text with its GUI_ number. */
typedef struct mapguiGroup {
    const char *strvalue;
    int         value;
} mapguiGroup;

/* Holds one entry per group, GUI_NTYPES in all. */
extern const mapguiGroup pamapguiGroup[GUI_NTYPES];

#ifdef __cplusplus
}
#endif

#endif
