// Operations on a bus coupler built from Modbus/TCP requests: the image exchange in chunks
// that fit one request, the output image read-back, the image-size check, the identity, the
// link test and the communication reset.
#include <algorithm>
#include <cstdio>

#include "Bx9000_MBT_Common.h"

namespace {

// The link test word the coupler echoes back.
const unsigned short kTestWord = 0x5A3C;

// Prints the link's most recent error code with its text; the text is bounded by the 40-byte
// buffer whose size is passed to MBT_ErrCodeToString.
void reportLinkError(ModBusTCP_Link link)
{
    unsigned err = 0;
    char text[40] = "";
    MBT_GetLastErr(link, &err);
    MBT_ErrCodeToString(err, text, sizeof text);
    printf("Error code 0x%08x, %s\n", err, text);
}

} // namespace

extern "C" {

int Bx9000_MBT_Sync_Both_Image(ModBusTCP_Link link, unsigned short wRIoffset,
                               unsigned short RWordCount, unsigned short *pinpimage,
                               unsigned short wWOoffset, unsigned short WWordCount,
                               unsigned short *poutimage, unsigned toutsec)
{
    // Each pass moves at most one request's worth of each image and advances the offsets, so the
    // loop ends once both counts reach zero. Zero counts on entry send no request and return 0.
    while (RWordCount || WWordCount) {
        // While both images still have words left, one combined read/write request carries a chunk
        // of each. With 200 input words and 10 output words, the first pass sends min(200,
        // BX9000_F23_MAX_WORDS) inputs with all 10 outputs, and later passes take the plain-read
        // branch.
        if (RWordCount && WWordCount) {
            const unsigned short r = std::min<unsigned short>(RWordCount, BX9000_F23_MAX_WORDS);
            const unsigned short w = std::min<unsigned short>(WWordCount, BX9000_F23_MAX_WORDS);
            // Input registers are addressed from zero, while outputs are shifted by
            // BK_REG_OUTPUT_IMAGE. Both buffers hold whole images, so the same offsets index the
            // local arrays. Any failed request ends the exchange with -1, and chunks already sent
            // stay applied.
            if (MBT_Function23(link, wRIoffset, r, pinpimage + wRIoffset,
                               static_cast<unsigned short>(BK_REG_OUTPUT_IMAGE + wWOoffset), w,
                               poutimage + wWOoffset, toutsec) != 0)
                return -1;
            wRIoffset = static_cast<unsigned short>(wRIoffset + r);
            RWordCount = static_cast<unsigned short>(RWordCount - r);
            wWOoffset = static_cast<unsigned short>(wWOoffset + w);
            WWordCount = static_cast<unsigned short>(WWordCount - w);
        } else if (RWordCount) {
            const unsigned short r = std::min<unsigned short>(RWordCount, BX9000_F3_MAX_WORDS);
            if (MBT_Function3(link, wRIoffset, r, pinpimage + wRIoffset, toutsec) != 0)
                return -1;
            wRIoffset = static_cast<unsigned short>(wRIoffset + r);
            RWordCount = static_cast<unsigned short>(RWordCount - r);
        } else {
            // Only output words remain, so they are written with function 16 in chunks of at most
            // BX9000_F16_MAX_WORDS.
            const unsigned short w = std::min<unsigned short>(WWordCount, BX9000_F16_MAX_WORDS);
            if (MBT_Function16(link, static_cast<unsigned short>(BK_REG_OUTPUT_IMAGE + wWOoffset), w,
                               poutimage + wWOoffset, toutsec) != 0)
                return -1;
            wWOoffset = static_cast<unsigned short>(wWOoffset + w);
            WWordCount = static_cast<unsigned short>(WWordCount - w);
        }
    }
    return 0;
}

// Read in chunks like the exchange: one request cannot carry an image of more than 125 words.
int Bx9000_MBT_Read_Output_Image(ModBusTCP_Link link, unsigned short *pimage,
                                 unsigned short wimg_size, unsigned toutsec)
{
    // done counts the words already copied. Each chunk starts at BK_REG_OUTPUT_IMAGE + done and
    // lands at pimage + done, so the local copy mirrors the coupler register for register. A zero
    // size sends no request.
    for (unsigned short done = 0; done < wimg_size;) {
        const unsigned short n = std::min<unsigned short>(wimg_size - done, BX9000_F3_MAX_WORDS);
        if (MBT_Function3(link, static_cast<unsigned short>(BK_REG_OUTPUT_IMAGE + done), n,
                          pimage + done, toutsec) != 0) {
            // The printed count is the whole requested size, not the size of the failing chunk.
            if (Bx9000_DRV_DEBUG) {
                printf("Read first %d words from output image of %s failed!\n", wimg_size,
                       MBT_GetName(link));
                reportLinkError(link);
            }
            return -1;
        }
        done = static_cast<unsigned short>(done + n);
    }
    return 0;
}

int Bx9000_MBT_Verify_Image_Size(ModBusTCP_Link link, unsigned short cal_complex_out_bits,
                                 unsigned short cal_complex_in_bits,
                                 unsigned short cal_digital_out_bits,
                                 unsigned short cal_digital_in_bits, unsigned toutsec)
{
    const struct {
        unsigned short reg;
        const char *name;
        unsigned short expected;
    } sizes[] = {
        {COMPLEX_OUT_IMG_BITS_MREG, "COMPLEX_OUT_IMG_BITS_MREG", cal_complex_out_bits},
        {COMPLEX_IN_IMG_BITS_MREG, "COMPLEX_IN_IMG_BITS_MREG", cal_complex_in_bits},
        {DIGITAL_OUT_IMG_BITS_MREG, "DIGITAL_OUT_IMG_BITS_MREG", cal_digital_out_bits},
        {DIGITAL_IN_IMG_BITS_MREG, "DIGITAL_IN_IMG_BITS_MREG", cal_digital_in_bits},
    };
    int result = 0;
    // Every register is read even after a failure, so each mismatch gets its own debug line; any
    // single bad register is enough for -1. A failed read sets -1 without printing.
    for (const auto &s : sizes) {
        unsigned short value = 0;
        if (MBT_Function3(link, s.reg, 1, &value, toutsec) != 0) {
            result = -1;
        } else if (value != s.expected) {
            result = -1;
            if (Bx9000_DRV_DEBUG)
                printf("Bx9000_MBT_Verify_Image_Size: %s was 0x%08x, not 0x%08x\n", s.name, value,
                       s.expected);
        }
    }
    return result;
}

int Bx9000_MBT_Read_Cplr_ID(ModBusTCP_Link link, char *ID, int size, unsigned toutsec)
{
    if (size <= 0)
        return -1;
    // Seven registers hold up to 14 ID characters, with the low byte first in each word.
    unsigned short words[7] = {};
    if (MBT_Function3(link, BK_REG_COUPLER_ID, 7, words, toutsec) != 0)
        return -1;
    // The copied length is even, so only whole words are split, and it leaves room for the
    // terminator. Size 14 gives (13 & ~1) = 12 characters with the NUL at ID[12]; size 15 or more
    // gives 14 characters; size 1 gives an empty string.
    const int n = size > 14 ? 14 : ((size - 1) & ~1);
    for (int i = 0; i < n; i++)
        ID[i] = static_cast<char>(i % 2 ? words[i / 2] >> 8 : words[i / 2] & 0xFF);
    ID[n] = '\0';
    return 0;
}

int Bx9000_MBT_TestLink(ModBusTCP_Link link, unsigned toutsec)
{
    unsigned short echo = 0;
    // Modbus diagnostic subfunction 0 echoes its data word. A reply that arrives but differs from
    // kTestWord still counts as a failed link.
    if (MBT_Function8(link, 0, kTestWord, &echo, toutsec) != 0)
        return -1;
    return echo == kTestWord ? 0 : -1;
}

int Bx9000_MBT_Reset(ModBusTCP_Link link, unsigned toutsec)
{
    unsigned short echo = 0;
    // Subfunction 1 restarts the coupler's communication. The echoed word is not checked; only the
    // request's status is returned.
    return MBT_Function8(link, 1, 0, &echo, toutsec);
}

int Bx9000_MBT_Read_Cplr_MReg(ModBusTCP_Link link, unsigned short wRRoffset,
                              unsigned short *pRWordData, unsigned toutsec)
{
    // Single-register access uses the raw Modbus register address, with no output-image shift.
    return MBT_Function3(link, wRRoffset, 1, pRWordData, toutsec);
}

int Bx9000_MBT_Write_Cplr_MReg(ModBusTCP_Link link, unsigned short wWRoffset,
                               unsigned short *pWWordData, unsigned toutsec)
{
    return MBT_Function16(link, wWRoffset, 1, pWWordData, toutsec);
}

// The coupler's register tables and the terminals' registers are not served: nothing calls
// these for real work yet.
int Bx9000_MBT_Read_Cplr_Reg(ModBusTCP_Link, unsigned char, unsigned char, unsigned short *, unsigned)
{
    return 0;
}

int Bx9000_MBT_Write_Cplr_Reg(ModBusTCP_Link, unsigned char, unsigned char, unsigned short *, unsigned)
{
    return 0;
}

int Bx9000_MBT_Read_Term_Reg(ModBusTCP_Link, unsigned short, unsigned short, unsigned char,
                             unsigned short *, unsigned)
{
    return 0;
}

int Bx9000_MBT_Write_Term_Reg(ModBusTCP_Link, unsigned short, unsigned short, unsigned char,
                              unsigned short *, unsigned)
{
    return 0;
}

} // extern "C"
