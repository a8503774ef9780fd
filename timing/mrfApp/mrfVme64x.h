/* VME64x CR/CSR space: bus-error-safe access, the board search for MRF event receivers and
 * generators, address decoder and interrupt level programming, and the CR/CSR reports. */
#ifndef INC_mrfVme64x_H
#define INC_mrfVme64x_H

#include <stdint.h>

#define MRF_IEEE_OUI 0x000EB2
#define VME64_CR_SIZE 1872
#define VME64_SLOTS 21

#ifdef __cplusplus
extern "C" {
#endif

/* The CR image: each CR byte sits in the low byte of one 32-bit word. */
typedef struct vme64xCRStruct {
    uint32_t rom_checksum, rom_length[3], cr_data_access_width, csr_data_access_width, space_id,
        ascii_C, ascii_R, ieee_oui[3], board_id[4], revision_id[4], p_ascii_id[3],
        reserved_a[8], program_id, beg_user_cr[3], end_user_cr[3], beg_cram[3], end_cram[3],
        beg_user_csr[3], end_user_csr[3], beg_SN[3], end_SN[3], slave_char, UD_slave_char,
        master_char, UD_master_char, irq_handler_cap, irq_cap, reserved_b, CRAM_width,
        fn_DAWPR[8], fn_AMCAP[8][8], fn_XAMCAP[8][32], fn_ADEM[8][4], reserved_c[3],
        master_DAWPR, master_AMCAP[8], master_XAMCAP[32];
} vme64xCRStruct;

typedef struct mrfUserCSRStruct {
    uint32_t irq_level;
    uint32_t reserved_a[3];
    uint32_t serial_num[6];
} mrfUserCSRStruct;

extern int vme64_crFlag;

int vmeCSRMemProbe(uint32_t csrAddress, int mode, int length, void *buffer);
int vmeCRSlotProbe(int slot, vme64xCRStruct *pCR);
int vmeCRFindBoard(int slot, uint32_t ieee_oui, const uint32_t *board_ids, int num_board_id,
                   uint32_t *board_id, int *found_slot);
int mrfFindNextEVR(int lastSlot, uint32_t *board_id);
int mrfFindNextEVG(int lastSlot, uint32_t *board_id);
int vmeCSRWriteADER(int slot, int func, uint32_t ader);
int vmeCSRSetIrqLevel(int slot, int level);
void vmeCRShow(int slot);
void vmeCSRShow(int slot);
void vmeCRShowSerialNo(int slot);
void vmeUserCSRShow(int slot);

#ifdef __cplusplus
}
#endif

#endif
