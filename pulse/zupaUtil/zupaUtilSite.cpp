// Site data of the naming rules: the facility's area codes (mask = position + 8), its RF
// signals (number = position + 1) and the BPM names that do not follow the convention.
#include "zupaUtil.h"

extern "C" {

const char *const zupaUtilAreas[] = {
    "GUN0", "INJ0", "INJ1", "INJ2", "LIN1", "LIN2", "BC01", "LIN3",
    "LIN4", "BC02", "LIN5", "LIN6", "LIN7", "LIN8", "LIN9", "DOG1",
    "BSY0", "LTU0", "LTU1", "UND0", "UND1", "DMP0", "DIA0", "TST0",
};
const unsigned zupaUtilNumAreas = sizeof zupaUtilAreas / sizeof zupaUtilAreas[0];

const char *const zupaUtilRfNames[] = {
    "ACCL:INJ0:100:PDES", "ACCL:INJ0:100:ADES", "ACCL:INJ0:200:PDES", "ACCL:INJ0:200:ADES",
    "ACCL:INJ1:300:PDES", "ACCL:INJ1:300:ADES", "ACCL:INJ1:400:PDES", "ACCL:INJ1:400:ADES",
    "TCAV:INJ2:360:PDES", "TCAV:INJ2:360:ADES", "ACCL:LIN1:100:PDES", "ACCL:LIN1:100:ADES",
    "ACCL:LIN1:200:PDES", "ACCL:LIN1:200:ADES", "LLRF:LIN2:100:PDES", "LLRF:LIN2:100:ADES",
    "LLRF:LIN3:100:PDES", "LLRF:LIN3:100:ADES", "ACCL:LIN4:100:PDES", "ACCL:LIN4:100:ADES",
    "ACCL:LIN5:100:PDES", "ACCL:LIN5:100:ADES", "ACCL:LIN6:100:PDES", "ACCL:LIN6:100:ADES",
    "TCAV:DIA0:100:PDES", "TCAV:DIA0:100:ADES", "LLRF:UND0:100:PDES", "LLRF:UND0:100:ADES",
};
const unsigned zupaUtilNumRfNames = sizeof zupaUtilRfNames / sizeof zupaUtilRfNames[0];

const ZupaUtilRename zupaUtilRenames[] = {
    {"BPM:GUN0:SOL1", "BPMS:GUN0:100:X"},
    {"BPM:INJ0:CATH", "BPMS:INJ0:110:X"},
    {"BPM:DMP0:Y1", "BPMS:DMP0:900:X"},
};
const unsigned zupaUtilNumRenames = sizeof zupaUtilRenames / sizeof zupaUtilRenames[0];

} // extern "C"
