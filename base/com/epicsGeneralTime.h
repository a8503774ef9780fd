/* The general-time framework under its usual header name. */
#ifndef INC_epicsGeneralTime_H
#define INC_epicsGeneralTime_H

#include "generalTime.h"

#endif
