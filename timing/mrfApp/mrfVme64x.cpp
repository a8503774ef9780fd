// VME64x CR/CSR access and the board search. Every access goes through one probe routine, so
// an empty slot is a bus error reported as a status, never a fault.
#include <cstdio>
#include <cstring>
#include <memory>

#include <bsp/VME.h>
#include <bsp/bspExt.h>

#include "epicsExport.h"
#include "mrfVme64x.h"

extern "C" {
// Trace level for vmeCSRMemProbe: above 1 it reports failed address translations, and above 3 it
// reports every probe. It is exported so the shell can set it.
int vme64_crFlag = 0;
epicsExportAddress(int, vme64_crFlag);
}

namespace {

// Each id is compared with the four CR board_id bytes taken most significant first; findNext
// passes a count of 2 to match these tables.
const uint32_t evr_board_ids[] = {0x455246C8, 0x455246E6};
const uint32_t evg_board_ids[] = {0x454700C8, 0x454700E6};

// Byte offsets within a slot's CR/CSR space; the CSR byte registers are read at the next, odd
// address.
constexpr uint32_t CSR_BAR = 0x7FFFE;
constexpr uint32_t CSR_BITSET = 0x7FFFA;
constexpr uint32_t CSR_CRAM_OWNER = 0x7FFF2;
constexpr uint32_t CSR_ADER = 0x7FF63;
constexpr uint32_t USER_CSR_DEFAULT = 0x7FB00;
constexpr uint32_t CR_BEG_USER_CSR = 0xB0;

// Each slot owns 512 KiB of CR/CSR space, so slot 3 starts at 0x180000.
uint32_t slotBase(int slot) { return uint32_t(slot) << 19; }

// Joins the low byte of each of n words, first word most significant: low bytes 12, 34 and 56 give
// 0x123456. bytesLsb starts from the last word instead and gives 0x563412.
uint32_t bytesMsb(const uint32_t *w, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | (w[i] & 0xFF);
    return v;
}
uint32_t bytesLsb(const uint32_t *w, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | (w[i] & 0xFF);
    return v;
}

// CR bytes arrive as 16-bit bus halfwords; a word of the image is the big-endian 32-bit value.
void crWordsFromBus(const uint8_t *bus, uint32_t *words, int n)
{
    // Four bus bytes form one word, first byte highest, so the CR byte in the fourth position
    // becomes the low byte that bytesMsb and the show routines keep.
    for (int i = 0; i < n; ++i)
        words[i] = uint32_t(bus[4 * i]) << 24 | uint32_t(bus[4 * i + 1]) << 16 |
                   uint32_t(bus[4 * i + 2]) << 8 | bus[4 * i + 3];
}

int readCR(int slot, uint32_t offset, uint32_t *words, int n)
{
    // Words are filled only on success, so a failed probe leaves the caller's array as it was.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[4 * n]);
    int status = vmeCSRMemProbe(slotBase(slot) + offset, 0, 4 * n, raw.get());
    if (status == 0)
        crWordsFromBus(raw.get(), words, n);
    return status;
}

int readByte(uint32_t addr, uint8_t *v)
{
    // Bytes live at odd addresses; read the halfword just below.
    uint8_t h[2];
    // For example, address 0x7FFFF reads the halfword at 0x7FFFE and keeps its second byte.
    int status = vmeCSRMemProbe(addr & ~1u, 0, 2, h);
    if (status == 0)
        *v = (addr & 1) ? h[1] : h[0];
    return status;
}

} // namespace

extern "C" {

int vmeCSRMemProbe(uint32_t csrAddress, int mode, int length, void *buffer)
{
    if (vme64_crFlag > 3)
        printf("vmeCSRMemProbe: probing at vme addr: 0x%08x\n", csrAddress);
    unsigned long local = 0;
    // The VME CSR address is first mapped to a local one, and a nonzero BSP status is returned
    // unchanged.
    int status = BSP_vme2local_adrs(VME_AM_CSR, csrAddress, &local);
    if (status) {
        if (vme64_crFlag > 1)
            printf("vmeCSRMemProbe: BSP_vme2local_adrs returned %d\n", status);
        return status;
    }
    if (vme64_crFlag > 3)
        printf("vmeCSRMemProbe: BSP_vme2local_adrs got local addr=0x%08x\n", unsigned(local));
    auto *bytes = static_cast<uint8_t *>(buffer);
    int first = (length == 4) ? 4 : 2;
    if (length < first)
        first = length < 2 ? 2 : length;
    // A 4-byte request is a single 32-bit probe, and any other length starts with a 16-bit probe.
    // Mode 1 is passed as the probe's write flag, and any other mode reads.
    status = int(bspExtMemProbe(reinterpret_cast<void *>(local), mode == 1, first, bytes));
    if (status) {
        if (vme64_crFlag > 3)
            printf("vmeCSRMemProbe: BSPExtMemProbe failed for mode %d\n", mode);
        return status;
    }
    // The rest as halfwords, as they lie on the bus.
    for (int off = first; off + 1 < length; off += 2) {
        // Steps by halfwords while off + 1 < length, so a 6-byte request makes three 16-bit probes
        // and an odd last byte is not accessed. The first failure returns its status with the
        // buffer only partly done.
        status = int(bspExtMemProbe(reinterpret_cast<void *>(local + off), mode == 1, 2, bytes + off));
        if (status)
            return status;
    }
    return 0;
}

int vmeCRSlotProbe(int slot, vme64xCRStruct *pCR)
{
    uint8_t h[2];
    // One halfword probe at the slot base rejects an empty slot before the full CR image is read
    // into pCR as VME64_CR_SIZE/4 words.
    int status = vmeCSRMemProbe(slotBase(slot), 0, 2, h);
    if (status)
        return status;
    return readCR(slot, 0, reinterpret_cast<uint32_t *>(pCR), VME64_CR_SIZE / 4);
}

int vmeCRFindBoard(int slot, uint32_t ieee_oui, const uint32_t *board_ids, int num_board_id,
                   uint32_t *board_id, int *found_slot)
{
    auto cr = std::make_unique<vme64xCRStruct>();
    // Scans from slot up to VME64_SLOTS inclusive. Empty slots and other manufacturers are
    // skipped, and with no ids given no slot can match.
    for (int s = slot; s <= VME64_SLOTS; ++s) {
        if (vmeCRSlotProbe(s, cr.get()))
            continue;
        if (bytesMsb(cr->ieee_oui, 3) != ieee_oui || num_board_id <= 0)
            continue;
        uint32_t id = bytesMsb(cr->board_id, 4);
        for (int i = 0; i < num_board_id; ++i) {
            // The first slot whose id is in the list wins; found_slot and board_id are written
            // only then.
            if (board_ids[i] == id) {
                *found_slot = s;
                *board_id = id;
                return 0;
            }
        }
    }
    return -1;
}

static int findNext(int lastSlot, uint32_t *board_id, const uint32_t *ids)
{
    *board_id = 0;
    // The unsigned cast turns a negative lastSlot into a large value, so anything outside 0..20
    // gives 0.
    if (unsigned(lastSlot) > 20)
        return 0;
    int slot = 0;
    // The search starts after lastSlot, so 0 starts at slot 1, and each returned slot can be
    // passed back to find the next board. A result of 0 with board_id 0 means no board was found.
    if (vmeCRFindBoard(lastSlot + 1, MRF_IEEE_OUI, ids, 2, board_id, &slot))
        return 0;
    return slot;
}

int mrfFindNextEVR(int lastSlot, uint32_t *board_id) { return findNext(lastSlot, board_id, evr_board_ids); }
int mrfFindNextEVG(int lastSlot, uint32_t *board_id) { return findNext(lastSlot, board_id, evg_board_ids); }

int vmeCSRWriteADER(int slot, int func, uint32_t ader)
{
    if (func < 0 || func > 7)
        return -1;
    for (int i = 0; i < 4; ++i) {
        // Each ADER byte sits at an odd address (0x7FF63 plus multiples of 4), so the halfword
        // below it is written with the byte in its second half, most significant byte first. For
        // func 1 and i = 2, the address is 0x7FF7B and the byte is ader bits 15..8.
        uint32_t addr = slotBase(slot) + CSR_ADER + 16 * func + 4 * i;
        uint8_t h[2] = {0, uint8_t((ader >> (24 - 8 * i)) & 0xFF)};
        // A failed write returns -1 at once, and the bytes already written stay written.
        if (vmeCSRMemProbe(addr & ~1u, 1, 2, h))
            return -1;
    }
    return 0;
}

static uint32_t userCsrAddress(int slot, bool &ok)
{
    uint32_t w[3];
    // The CR at 0xB0 holds the user CSR's 3-byte offset, low byte first; zero or a value that is
    // not a multiple of 4 falls back to USER_CSR_DEFAULT. ok reports whether the CR read worked,
    // and callers check it before using the address.
    ok = readCR(slot, CR_BEG_USER_CSR, w, 3) == 0;
    uint32_t off = bytesLsb(w, 3);
    if (off == 0 || (off & 3))
        off = USER_CSR_DEFAULT;
    return slotBase(slot) + off;
}

int vmeCSRSetIrqLevel(int slot, int level)
{
    if (level < 0 || level > 7)
        return -1;
    bool ok;
    uint32_t addr = userCsrAddress(slot, ok);
    if (!ok)
        return -1;
    // The level goes in the last byte, so the 4 bytes read back, joined most significant first,
    // must equal the level itself.
    uint8_t out[4] = {0, 0, 0, uint8_t(level)}, in[4];
    int status = vmeCSRMemProbe(addr, 1, 4, out);
    if (status)
        return status;
    status = vmeCSRMemProbe(addr, 0, 4, in);
    if (status)
        return status;
    uint32_t back = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
    return back == uint32_t(level) ? 0 : -1;
}

static bool readUserCsr(int slot, mrfUserCSRStruct *u)
{
    bool ok;
    uint32_t addr = userCsrAddress(slot, ok);
    if (!ok)
        return false;
    uint8_t raw[sizeof(mrfUserCSRStruct)];
    if (vmeCSRMemProbe(addr, 0, sizeof raw, raw))
        return false;
    // The struct is filled as a run of 32-bit words, four bus bytes each.
    crWordsFromBus(raw, reinterpret_cast<uint32_t *>(u), sizeof raw / 4);
    return true;
}

static void serialText(const mrfUserCSRStruct &u, char *text)
{
    // Writes six low bytes as XX:XX:XX:XX:XX:XX, which is 17 characters plus the terminator and
    // fits the 20-byte buffers callers pass.
    for (int i = 0; i < 6; ++i)
        std::sprintf(text + 3 * i, i < 5 ? "%02X:" : "%02X", unsigned(u.serial_num[i] & 0xFF));
}

// The slot's user CSR and its serial number as text; false, having said so, without a module.
static bool userCsrWithSerial(int slot, mrfUserCSRStruct &u, char (&sn)[20])
{
    if (!readUserCsr(slot, &u)) {
        printf("No VME64 CSR capable module in slot %d.\n", slot);
        return false;
    }
    serialText(u, sn);
    return true;
}

void vmeUserCSRShow(int slot)
{
    mrfUserCSRStruct u;
    char sn[20];
    if (!userCsrWithSerial(slot, u, sn))
        return;
    printf("User CSR Area for Slot %d\n", slot);
    printf("  Board serial number: %s\n", sn);
    printf("  IRQ Level: %d\n", int(u.irq_level));
}

void vmeCRShowSerialNo(int slot)
{
    mrfUserCSRStruct u;
    char sn[20];
    if (userCsrWithSerial(slot, u, sn))
        printf("Board serial number: %s\n", sn);
}

void vmeCSRShow(int slot)
{
    uint8_t h[2];
    // A halfword probe at the slot base checks for a module before any register is read.
    if (vmeCSRMemProbe(slotBase(slot), 0, 2, h)) {
        printf("No VME64 CSR capable module in slot %d.\n", slot);
        return;
    }
    // These values start at zero, so a failed byte read prints 0.
    uint8_t bar = 0, bits = 0, owner = 0;
    readByte(slotBase(slot) + CSR_BAR + 1, &bar);
    readByte(slotBase(slot) + CSR_BITSET + 1, &bits);
    readByte(slotBase(slot) + CSR_CRAM_OWNER + 1, &owner);
    printf("CSR Area for Slot %d\n  BAR 0x%06x\n", slot, unsigned(bar) << 16);
    printf("  module %sin reset mode\n", (bits & 0x80) ? "" : "not ");
    printf("  SYSFAIL driver %s\n", (bits & 0x40) ? "enabled" : "disabled");
    printf("  module %sfailed\n", (bits & 0x20) ? "" : "not ");
    printf("  module %s\n", (bits & 0x10) ? "enabled" : "disabled");
    printf("  module %s BERR*\n", (bits & 0x08) ? "issued" : "did not issue");
    printf("  CRAM %sowned\n", (bits & 0x04) ? "" : "not ");
    printf("  CRAM owner 0x%02x\n", owner);
    for (int f = 0; f < 8; ++f) {
        uint8_t b[4] = {};
        // ADER bytes are read most significant first, the same order in which vmeCSRWriteADER
        // writes them.
        for (int i = 0; i < 4; ++i)
            readByte(slotBase(slot) + CSR_ADER + 16 * f + 4 * i, &b[i]);
        printf("  Function %d ADER 0x%02x%02x%02x%02x\n", f, b[0], b[1], b[2], b[3]);
    }
    vmeUserCSRShow(slot);
}

static void showOffset(const char *label, const uint32_t *w)
{
    // Prints the three words last first, matching the low-byte-first order in which offsets are
    // stored.
    printf("  %s0x%02x%02x%02x\n", label, unsigned(w[2] & 0xFF), unsigned(w[1] & 0xFF),
           unsigned(w[0] & 0xFF));
}
static void showBytes(const uint32_t *w, int n)
{
    // Prints the low byte of each of n words in order, as one run of hex digits.
    for (int i = 0; i < n; ++i)
        printf("%02x", unsigned(w[i] & 0xFF));
    printf("\n");
}

void vmeCRShow(int slot)
{
    auto cr = std::make_unique<vme64xCRStruct>();
    if (vmeCRSlotProbe(slot, cr.get())) {
        printf("No CR/CSR capable board in slot %d found.\n", slot);
        return;
    }
    const vme64xCRStruct &c = *cr;
    // Each CR word carries one byte, its low byte, which b extracts.
    auto b = [](uint32_t w) { return unsigned(w & 0xFF); };
    printf("CR Area for Slot %d\n", slot);
    printf("  CR Checksum: 0x%02x\n", b(c.rom_checksum));
    printf("  ROM Length:   0x%02x%02x%02x\n", b(c.rom_length[0]), b(c.rom_length[1]), b(c.rom_length[2]));
    printf("  CR data access width: 0x%02x\n", b(c.cr_data_access_width));
    printf("  CSR data access width: 0x%02x\n", b(c.csr_data_access_width));
    printf("  CR/CSR Space Specification ID: 0x%02x\n", b(c.space_id));
    printf("  Manufacturer's ID %02x-%02x-%02x\n", b(c.ieee_oui[0]), b(c.ieee_oui[1]), b(c.ieee_oui[2]));
    printf("  Board ID 0x%02x%02x%02x%02x\n", b(c.board_id[0]), b(c.board_id[1]), b(c.board_id[2]), b(c.board_id[3]));
    printf("  Revision ID 0x%02x%02x%02x%02x\n", b(c.revision_id[0]), b(c.revision_id[1]), b(c.revision_id[2]), b(c.revision_id[3]));
    showOffset("Offset to ASCII string: ", c.p_ascii_id);
    printf("  Program ID: 0x%02x\n", b(c.program_id));
    showOffset("Start of USER_CR: ", c.beg_user_cr);
    showOffset("End of USER_CR:   ", c.end_user_cr);
    showOffset("Start of CRAM: ", c.beg_cram);
    showOffset("End of CRAM:   ", c.end_cram);
    showOffset("Start of USER_CSR: ", c.beg_user_csr);
    showOffset("End of USER_CSR:   ", c.end_user_csr);
    showOffset("Start of Serial Number: ", c.beg_SN);
    showOffset("End of Serial Number:   ", c.end_SN);
    printf("  Slave Characteristics: 0x%02x\n", b(c.slave_char));
    printf("  User-defined Slave Characteristics: 0x%02x\n", b(c.UD_slave_char));
    printf("  Master Characteristics: 0x%02x\n", b(c.master_char));
    printf("  User-defined Master Characteristics: 0x%02x\n", b(c.UD_master_char));
    printf("  Interrupt Handler Capabilities: 0x%02x\n", b(c.irq_handler_cap));
    printf("  Interrupter Capabilities: 0x%02x\n", b(c.irq_cap));
    printf("  CRAM Data Access Width: 0x%02x\n", b(c.CRAM_width));
    for (int f = 0; f < 8; ++f) {
        printf("  Function %d Data Access Width 0x%02x\n", f, b(c.fn_DAWPR[f]));
        printf("  Function %d AM Code Mask: 0x", f);
        showBytes(c.fn_AMCAP[f], 8);
        printf("  Function %d XAM Code Mask: \n    0x", f);
        showBytes(c.fn_XAMCAP[f], 32);
        printf("  Function %d Address Decoder Mask: 0x", f);
        showBytes(c.fn_ADEM[f], 4);
    }
    printf("  Master Data Access Width: 0x%02x\n", b(c.master_DAWPR));
    printf("  Master AM Capability: 0x");
    showBytes(c.master_AMCAP, 8);
    printf("  Master XAM Capability: \n    0x");
    showBytes(c.master_XAMCAP, 32);
}

} // extern "C"
