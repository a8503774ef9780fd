/* Beckhoff BK9000-family bus couplers over Modbus/TCP: the coupler's registers, the terminals
 * the driver knows, the coupler and its process-image map, the signals that attach records to
 * terminal channels, and the driver's functions. */
#ifndef INC_Bx9000_MBT_Common_H
#define INC_Bx9000_MBT_Common_H

#include "ModBusTCPClnt.h"
#include "ellLib.h"
#include "epicsMessageQueue.h"
#include "epicsMutex.h"
#include "epicsThread.h"
#include "epicsTime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A forward declaration, so that record pointers can be named without including dbCommon.h. */
struct dbCommon;

/* Coupler registers (Modbus register numbers). */
#define BK_REG_INPUT_IMAGE          0x0000
#define BK_REG_OUTPUT_IMAGE         0x0800
#define BK_REG_COUPLER_ID           0x1000
#define BK_REG_COUPLER_STATUS       0x100C
/* These are bits of the status word read from BK_REG_COUPLER_STATUS; MBT_CheckWatchdog reports
   elapsed when 0x8000 is set. */
#define BK_STATUS_WATCHDOG_ELAPSED  0x8000
#define BK_STATUS_CONFIG_ERROR      0x0002
#define BK_STATUS_BUS_TERM_ERROR    0x0001
#define COMPLEX_OUT_IMG_BITS_MREG   0x1010
#define COMPLEX_IN_IMG_BITS_MREG    0x1011
#define DIGITAL_OUT_IMG_BITS_MREG   0x1012
#define DIGITAL_IN_IMG_BITS_MREG    0x1013
#define BK_REG_WATCHDOG_CURTIME     0x1020
/* The timeout is written as one 16-bit word in milliseconds, and 0 turns the watchdog off. A type
   of 0 prints as write telegram, and any other value as R/W telegram. */
#define BK_REG_WATCHDOG_TIMEOUT     0x1120
#define BK_REG_WATCHDOG_RESET       0x1121
#define BK_REG_WATCHDOG_TYPE        0x1122
/* MBT_ResetWatchdog writes these to BK_REG_WATCHDOG_RESET as two separate function-6 writes,
   WORD_0 first. */
#define BK_WATCHDOG_RESET_WORD_0    0xBECF
#define BK_WATCHDOG_RESET_WORD_1    0xAFFE

/* Words of one request: function 23 reads and writes 118 each, function 3 reads 125,
 * function 16 writes 120. */
#define BX9000_F23_MAX_WORDS 118
#define BX9000_F3_MAX_WORDS  125
#define BX9000_F16_MAX_WORDS 120

/* installedBusTerm holds BX9000_MAX_SLOTS + 2 entries, so indexes 0 to 256 exist. */
#define BX9000_MAX_SLOTS    255
/* Each image is 1024 16-bit words, which is 2048 bytes. */
#define BX9000_IMAGE_WORDS  1024
#define BX9000_MSGQ_CAPACITY 200
/* Names hold at most 39 characters plus the terminator, the limit that Bx9000_Parse_Address
   enforces. */
#define BX9000_NAME_LEN     40

/* Each value equals the terminal's model number, for example 3064. The list is not in numeric
   order, so code must not rely on its order. */
typedef enum {
    BT_TYPE_KL1104 = 1104, BT_TYPE_KL1124 = 1124, BT_TYPE_KL1408 = 1408, BT_TYPE_KL1488 = 1488,
    BT_TYPE_KL2012 = 2012, BT_TYPE_KL2114 = 2114, BT_TYPE_KL2124 = 2124, BT_TYPE_KL2408 = 2408,
    BT_TYPE_KL2502 = 2502, BT_TYPE_KL2512 = 2512, BT_TYPE_KL2622 = 2622, BT_TYPE_KL2872 = 2872,
    BT_TYPE_KL3064 = 3064, BT_TYPE_KL3102 = 3102, BT_TYPE_KL3162 = 3162, BT_TYPE_KL3202 = 3202,
    BT_TYPE_KL3204 = 3204, BT_TYPE_KL3222 = 3222, BT_TYPE_KL3312 = 3312, BT_TYPE_KL3314 = 3314,
    BT_TYPE_KL3408 = 3408, BT_TYPE_KL3468 = 3468, BT_TYPE_KL4002 = 4002, BT_TYPE_KL4004 = 4004,
    BT_TYPE_KL4132 = 4132, BT_TYPE_KM1004 = 1004, BT_TYPE_KM2004 = 2004, BT_TYPE_KL9505 = 9505,
    BT_TYPE_KL9020 = 9020, BT_TYPE_KL9080 = 9080, BT_TYPE_KL9010 = 9010, BT_TYPE_BK9000 = 9000
} E_BUSTERM_TYPE;

/* One row per terminal kind: its 8-character name with terminator (for example "KL3064" fits), its
   type, and its share of complex words and digital bits in each direction. */
typedef struct BUSTERM_IMG_DEF {
    char busterm_string[8];
    E_BUSTERM_TYPE busterm_type;
    epicsUInt32 term_reg_exist;
    epicsUInt16 term_r32_dft;
    epicsUInt16 complex_in_words;
    epicsUInt16 complex_out_words;
    epicsUInt16 digital_in_bits;
    epicsUInt16 digital_out_bits;
} BUSTERM_IMG_DEF;

/* The row count matches the 32 enumerators of E_BUSTERM_TYPE. */
extern const BUSTERM_IMG_DEF busterm_img_def[32];

/* The offsets locate this terminal within the coupler's images: complex data in words and digital
   data in bits. */
typedef struct INSTALLED_BUSTERM {
    const BUSTERM_IMG_DEF *pbusterm_img_def;
    ELLLIST init_list;
    epicsUInt16 term_r32_value;
    epicsUInt32 complex_in_wordoffset;
    epicsUInt32 complex_out_wordoffset;
    epicsUInt32 digital_in_bitoffset;
    epicsUInt32 digital_out_bitoffset;
} INSTALLED_BUSTERM;

/* node comes first so that a coupler can sit on an ellLib list. One coupler holds two 2048-byte
   images and 257 terminal entries. */
typedef struct Bx9000_COUPLER {
    ELLNODE node;
    ModBusTCP_Link mbt_link;
    epicsMutexId mutex_lock;
    INSTALLED_BUSTERM installedBusTerm[BX9000_MAX_SLOTS + 2];
    epicsUInt32 terminated;
    epicsUInt16 complex_out_bits;
    epicsUInt16 complex_in_bits;
    epicsUInt16 digital_out_bits;
    epicsUInt16 digital_in_bits;
    epicsUInt32 total_out_words;
    epicsUInt32 total_in_words;
    epicsUInt32 couplerReady;
    epicsUInt32 needReset;
    /* These time stamps pace connection attempts together with Bx9000_Reconnect_Interval. */
    epicsTimeStamp time_lost_conn;
    epicsTimeStamp time_set_conn;
    epicsTimeStamp time_last_try;
    char couplerID[16];
    epicsUInt16 outputImage[BX9000_IMAGE_WORDS];
    epicsUInt16 inputImage[BX9000_IMAGE_WORDS];
    /* This list holds Bx9000_SIGPTR nodes. */
    ELLLIST sigptr_list;
    epicsMessageQueueId msgQ_id;
    /* The id is BX9000_NO_THREAD until the operation thread exists. */
    epicsThreadId opthread_id;
    char opthread_name[BX9000_NAME_LEN];
} Bx9000_COUPLER;

/* An operation thread id before the thread exists. */
#define BX9000_NO_THREAD ((epicsThreadId)(long)-1)

/* By name, CIMG operations work on complex-image words, DIMG operations on digital-image bits, and
   MREG, REG and TERM_REG on registers. Each name has its counterpart among the ARGS members. */
typedef enum {
    BT_OPTYPE_READ_INPUT_CIMG = 0,
    BT_OPTYPE_READ_OUTPUT_CIMG,
    BT_OPTYPE_WRITE_OUTPUT_CIMG,
    BT_OPTYPE_READ_INPUT_DIMG,
    BT_OPTYPE_READ_OUTPUT_DIMG,
    BT_OPTYPE_WRITE_OUTPUT_DIMG,
    BT_OPTYPE_READ_CPLR_MREG,
    BT_OPTYPE_WRITE_CPLR_MREG,
    BT_OPTYPE_READ_CPLR_REG,
    BT_OPTYPE_WRITE_CPLR_REG,
    BT_OPTYPE_CPLR_DIAG,
    BT_OPTYPE_READ_TERM_REG,
    BT_OPTYPE_WRITE_TERM_REG
} E_BUSTERM_OPTYPE;

typedef enum {
    EPICS_RTYPE_NONE = 0, EPICS_RTYPE_AI, EPICS_RTYPE_AO, EPICS_RTYPE_BI, EPICS_RTYPE_BO,
    EPICS_RTYPE_LI, EPICS_RTYPE_LO, EPICS_RTYPE_MBBI, EPICS_RTYPE_MBBO, EPICS_RTYPE_MBBID,
    EPICS_RTYPE_MBBOD, EPICS_RTYPE_SI, EPICS_RTYPE_SO, EPICS_RTYPE_WF
} E_EPICS_RTYPE;

typedef enum {
    DTYP_UINT8 = 0, DTYP_UINT16, DTYP_UINT32, DTYP_SINT8, DTYP_SINT16, DTYP_SINT32,
    DTYP_FLOAT32, DTYP_DOUBLE64
} E_DATA_TYPE;

/* Every member is three epicsUInt32 values over the same 12 bytes, so only the member that matches
   the operation type is meaningful. */
typedef union ARGS {
    struct { epicsUInt32 woffset, nwords, effbits; } cimg_rw;
    struct { epicsUInt32 boffset, nbits, spare; } dimg_rw;
    struct { epicsUInt32 woffset, reset, spare; } cplr_mreg;
    struct { epicsUInt32 table, reg, reset; } cplr_reg;
    struct { epicsUInt32 subfunc, spare1, spare2; } cplr_diag;
    struct { epicsUInt32 Rwoffset, Wwoffset, reg; } term_reg;
} ARGS;

/* Binds a terminal type, a function name and a record type to one operation and its arguments.
   Lookup goes either by the enumerated type (Ename) or by the name text (Cname). */
typedef struct BUSTERM_SIG_DEF {
    char busterm_string[8];
    E_BUSTERM_TYPE busterm_type;
    char function[BX9000_NAME_LEN];
    E_BUSTERM_OPTYPE busterm_optype;
    E_EPICS_RTYPE epics_rtype;
    E_DATA_TYPE data_type;
    ARGS args;
} BUSTERM_SIG_DEF;

typedef BUSTERM_SIG_DEF BUSTERM_SIG_PREDEF;

/* 176 rows reached through a constant pointer. */
#define BX9000_SIG_PREDEF_ROWS 176
extern const BUSTERM_SIG_PREDEF *const busterm_sig_predef;

/* Driver error codes of a signal's operation. */
#define BX9000_ERR_NOT_READY      0x10000
/* The codes sit in bits 16 to 18, so their low 16 bits are zero. */
#define BX9000_ERR_EXCHANGE       0x20000
#define BX9000_ERR_PROC_UNSUPPORTED 0x30000
#define BX9000_ERR_INIT_UNSUPPORTED 0x40000

/* Per-record data: value carries one 16-bit word, and err_code carries the BX9000_ERR_ codes. */
typedef struct Bx9000_DEVDATA {
    struct dbCommon *precord;
    Bx9000_COUPLER *pcoupler;
    epicsUInt16 slot;
    const BUSTERM_SIG_DEF *pbusterm_sig_def;
    epicsUInt16 value;
    int op_done;
    epicsUInt32 err_code;
} Bx9000_DEVDATA;

/* The process function of a signal; Bx9000_Dft_ProcFunc has this type. */
typedef int (*Bx9000_FPTR)(Bx9000_DEVDATA *pdevdata, void *pextra_arg);

/* The process function, record data and extra argument given to Bx9000_Signal_Init, kept together
   for Bx9000_Send_Request. */
typedef struct Bx9000_SIGNAL {
    ELLNODE node;
    Bx9000_FPTR process_fptr;
    Bx9000_DEVDATA *pdevdata;
    void *pextra_arg;
} Bx9000_SIGNAL;

/* A separate node points at the signal, so the signal can sit on a coupler's sigptr_list without
   carrying that list's node itself. */
typedef struct Bx9000_SIGPTR {
    ELLNODE node;
    Bx9000_SIGNAL *psignal;
} Bx9000_SIGPTR;

/* Groups the list node, the signal and the record data of one record into a single object. */
typedef struct Bx9000_DEVSUPDATA {
    Bx9000_SIGPTR sigptr;
    Bx9000_SIGNAL signal;
    Bx9000_DEVDATA devdata;
} Bx9000_DEVSUPDATA;

extern int Bx9000_DRV_DEBUG;
extern int Bx9000_DEV_DEBUG;

/* Configuration. */
int Bx9000_Coupler_Add(char *cplrname, char *ipaddr, char *init_string);
int Bx9000_Terminal_Add(char *cplrname, unsigned short slot, char *btname, char *init_string);
/* Returns null when no coupler was declared under that name; BK_Coupler then falls back to an
   address. */
Bx9000_COUPLER *Bx9000_Get_Coupler_By_Name(const char *cplrname);
void drvBx9000_MBT_Register(void);
long Bx9000_MBT_EPICS_Report(int level);
long Bx9000_MBT_EPICS_Init(void);
/* Couplers in declaration order (for reports and initialisation). */
Bx9000_COUPLER *Bx9000_First_Coupler(void);
Bx9000_COUPLER *Bx9000_Next_Coupler(Bx9000_COUPLER *pcoupler);

/* Splits an INP/OUT text "coupler:slot:function" into its parts; 0, or -1 when it does not
 * have three parts or a name does not fit its BX9000_NAME_LEN - 1 characters. */
int Bx9000_Parse_Address(const char *ioString, char *cplrname, int *slot, char *func);

/* Signals. */
int Bx9000_Signal_Init(struct dbCommon *precord, E_EPICS_RTYPE epics_rtype, char *ioString,
                       E_BUSTERM_TYPE bttype, Bx9000_FPTR process_fptr, void *pextra_arg);
const BUSTERM_SIG_DEF *Bx9000_Get_SigDef_By_Ename(E_BUSTERM_TYPE bttype, char *func,
                                                  E_EPICS_RTYPE epics_rtype);
const BUSTERM_SIG_DEF *Bx9000_Get_SigDef_By_Cname(char *btcname, char *func,
                                                  E_EPICS_RTYPE epics_rtype);
int Bx9000_Dft_ProcFunc(Bx9000_DEVDATA *pdevdata, void *pextra_arg);
int Bx9000_Dft_OutInit(Bx9000_SIGNAL *psignal);

/* Connection and operation thread. */
int Bx9000_Coupler_Init(Bx9000_COUPLER *pcoupler);
/* Bx9000_Operation runs the coupler's queued requests. */
int Bx9000_Operation(Bx9000_COUPLER *pcoupler);
/* Puts a record's request on its coupler's queue without waiting; 0 or -1 when full. */
int Bx9000_Send_Request(Bx9000_SIGNAL *psignal);
/* Seconds between connect attempts of a coupler that is not ready (30). */
extern double Bx9000_Reconnect_Interval;

/* Register access. */
int Bx9000_MBT_Sync_Both_Image(ModBusTCP_Link link, unsigned short wRIoffset,
                               unsigned short RWordCount, unsigned short *pinpimage,
                               unsigned short wWOoffset, unsigned short WWordCount,
                               unsigned short *poutimage, unsigned toutsec);
int Bx9000_MBT_Read_Output_Image(ModBusTCP_Link link, unsigned short *pimage,
                                 unsigned short wimg_size, unsigned toutsec);
int Bx9000_MBT_Verify_Image_Size(ModBusTCP_Link link, unsigned short cal_complex_out_bits,
                                 unsigned short cal_complex_in_bits,
                                 unsigned short cal_digital_out_bits,
                                 unsigned short cal_digital_in_bits, unsigned toutsec);
int Bx9000_MBT_Read_Cplr_ID(ModBusTCP_Link link, char *ID, int size, unsigned toutsec);
/* Each call takes a timeout in seconds. */
int Bx9000_MBT_TestLink(ModBusTCP_Link link, unsigned toutsec);
int Bx9000_MBT_Reset(ModBusTCP_Link link, unsigned toutsec);
int Bx9000_MBT_Read_Cplr_MReg(ModBusTCP_Link link, unsigned short wRRoffset,
                              unsigned short *pRWordData, unsigned toutsec);
int Bx9000_MBT_Write_Cplr_MReg(ModBusTCP_Link link, unsigned short wWRoffset,
                               unsigned short *pWWordData, unsigned toutsec);
int Bx9000_MBT_Read_Cplr_Reg(ModBusTCP_Link link, unsigned char table, unsigned char reg,
                             unsigned short *pRWordData, unsigned toutsec);
int Bx9000_MBT_Write_Cplr_Reg(ModBusTCP_Link link, unsigned char table, unsigned char reg,
                              unsigned short *pWWordData, unsigned toutsec);
int Bx9000_MBT_Read_Term_Reg(ModBusTCP_Link link, unsigned short wRIoffset,
                             unsigned short wWOoffset, unsigned char reg,
                             unsigned short *pRWordData, unsigned toutsec);
int Bx9000_MBT_Write_Term_Reg(ModBusTCP_Link link, unsigned short wRIoffset,
                              unsigned short wWOoffset, unsigned char reg,
                              unsigned short *pWWordData, unsigned toutsec);

/* Watchdog. */
int MBT_ResetWatchdog(ModBusTCP_Link link);
/* The timeout is refused above 65535 ms and nothing is written. */
int MBT_SetWatchdogTimeout(ModBusTCP_Link link, unsigned timeout);
int MBT_DisableWatchdog(ModBusTCP_Link link);
int MBT_SetWatchdogType(ModBusTCP_Link link, unsigned tyWatchdog);
int MBT_CheckWatchdog(ModBusTCP_Link link, unsigned fQuiet);
/* Each BK_ function returns 0, the same as success, when no link to the coupler could be made. */
int BK_CheckWatchdog(char *pNameOrIpAddr, unsigned fQuiet);
int BK_SetWatchdogTimeout(char *pNameOrIpAddr, unsigned timeout);
int BK_DisableWatchdog(char *pNameOrIpAddr);
int BK_SetWatchdogType(char *pNameOrIpAddr, unsigned tyWatchdog);
int BK_ResetWatchdog(char *pNameOrIpAddr);

#ifdef __cplusplus
}
#endif

#endif
