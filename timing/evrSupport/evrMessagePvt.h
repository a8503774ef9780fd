/* Inside the timing layer: the reader record of a slot (null for none or a bad index). */
#ifndef INC_evrMessagePvt_H
#define INC_evrMessagePvt_H

struct dbCommon;

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon *evrMessageReader(unsigned int messageIdx);

#ifdef __cplusplus
}
#endif

#endif
