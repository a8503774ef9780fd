// Leveled messages, wire scalars and the grow-only buffers of the PLC link.
#include <cctype>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <string>

#include "ether_ip.h"
#include "mem_string_file.h"

// Per thread, so capturing on one thread does not divert messages printed on another.
thread_local std::string *EIP_printf_capture = nullptr;

extern "C" {
int EIP_verbosity = 10;
int EIP_use_mem_string_file = 0;
int EIP_buffer_limit = 500;
}

extern "C" void EIP_printf(int level, const char *format, ...)
{
    // Messages above the current verbosity cost only this comparison.
    if (level > EIP_verbosity)
        return;
    va_list ap;
    va_start(ap, format);
    if (EIP_printf_capture) {
        va_list copy;
        va_copy(copy, ap);
        // A first pass on a copy of the argument list measures the text, because the list can be
        // walked only once.
        const int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            // One extra byte is needed for the terminator vsnprintf writes. The resize then drops
            // it before appending. Empty output appends nothing.
            std::string text(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(text.data(), text.size(), format, ap);
            text.resize(static_cast<size_t>(n));
            *EIP_printf_capture += text;
        }
    } else if (EIP_use_mem_string_file)
        msfPrint(format, ap);
    else
        vfprintf(stderr, format, ap);
    va_end(ap);
}

extern "C" void EIP_hexdump(int level, const void *data, int len)
{
    if (level > EIP_verbosity || !data || len <= 0)
        return;
    const CN_USINT *bytes = static_cast<const CN_USINT *>(data);
    // Each line shows a hex offset, 16 byte values and their characters. A short last line is
    // padded with blanks so its character column lines up.
    for (int line = 0; line < len; line += 16) {
        EIP_printf(level, "%08X ", line);
        for (int i = 0; i < 16; ++i) {
            if (line + i < len)
                EIP_printf(level, "%02X ", bytes[line + i]);
            else
                EIP_printf(level, "   ");
        }
        EIP_printf(level, "- ");
        for (int i = 0; i < 16 && line + i < len; ++i) {
            int c = bytes[line + i];
            // Unprintable bytes show as '.'.
            EIP_printf(level, "%c", std::isprint(c) ? c : '.');
        }
        EIP_printf(level, "\n");
    }
}

extern "C" CN_USINT *pack_USINT(CN_USINT *buffer, CN_USINT val)
{
    *buffer++ = val;
    return buffer;
}

// Low byte first: 0x1234 is written as 34 12.
extern "C" CN_USINT *pack_UINT(CN_USINT *buffer, CN_UINT val)
{
    *buffer++ = static_cast<CN_USINT>(val);
    *buffer++ = static_cast<CN_USINT>(val >> 8);
    return buffer;
}

extern "C" CN_USINT *pack_UDINT(CN_USINT *buffer, CN_UDINT val)
{
    for (int i = 0; i < 4; ++i)
        *buffer++ = static_cast<CN_USINT>(val >> (8 * i));
    return buffer;
}

extern "C" CN_USINT *pack_REAL(CN_USINT *buffer, CN_REAL val)
{
    CN_UDINT bits;
    // The float's bits are copied unchanged and sent as a little-endian UDINT.
    std::memcpy(&bits, &val, sizeof bits);
    return pack_UDINT(buffer, bits);
}

extern "C" const CN_USINT *unpack_UINT(const CN_USINT *buffer, CN_UINT *val)
{
    *val = static_cast<CN_UINT>(buffer[0] | (buffer[1] << 8));
    return buffer + 2;
}

extern "C" const CN_USINT *unpack_UDINT(const CN_USINT *buffer, CN_UDINT *val)
{
    *val = static_cast<CN_UDINT>(buffer[0]) | static_cast<CN_UDINT>(buffer[1]) << 8 |
           static_cast<CN_UDINT>(buffer[2]) << 16 | static_cast<CN_UDINT>(buffer[3]) << 24;
    return buffer + 4;
}

extern "C" const CN_USINT *unpack_REAL(const CN_USINT *buffer, CN_REAL *val)
{
    CN_UDINT bits;
    buffer = unpack_UDINT(buffer, &bits);
    std::memcpy(val, &bits, sizeof bits);
    return buffer;
}

extern "C" const CN_USINT *unpack(const CN_USINT *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The loop stops at the end of the format or once the pointer is null. An unknown letter
    // therefore makes the whole call return NULL.
    for (; buffer && *format; ++format) {
        switch (*format) {
        case 'i': buffer = unpack_UINT(buffer, va_arg(ap, CN_UINT *)); break;
        case 'd': buffer = unpack_UDINT(buffer, va_arg(ap, CN_UDINT *)); break;
        case 'r': buffer = unpack_REAL(buffer, va_arg(ap, CN_REAL *)); break;
        // 's' stores one byte straight from the buffer.
        case 's': *va_arg(ap, CN_USINT *) = *buffer++; break;
        case 'I': buffer += 2; break;
        case 'D':
        case 'R': buffer += 4; break;
        case 'S': buffer += 1; break;
        default: buffer = nullptr; break;
        }
    }
    va_end(ap);
    return buffer;
}

extern "C" eip_bool EIP_reserve_buffer(void **buffer, size_t *size, size_t requested)
{
    // Requests of 600 bytes or more are refused even when the buffer is already large enough.
    if (requested >= EIP_BUFFER_REFUSE) {
        EIP_printf(1, "EIP_reserve_buffer refuses to allocate %d bytes\n", (int)requested);
        return false;
    }
    // The buffer never shrinks. A request it already covers succeeds without any change.
    if (requested <= *size)
        return true;
    void *block = std::malloc(requested);
    // On allocation failure the old buffer and its size stay as they were.
    if (!block)
        return false;
    if (*buffer) {
        // The old contents are carried over, so bytes already received survive the growth.
        std::memcpy(block, *buffer, *size);
        std::free(*buffer);
    }
    *buffer = block;
    *size = requested;
    return true;
}

extern "C" eip_bool EIP_strdup(char **target, const char *text, size_t len)
{
    // The old text is freed first, so on failure *target is left null rather than pointing at the
    // old string.
    std::free(*target);
    *target = static_cast<char *>(std::malloc(len + 1));
    if (!*target) {
        EIP_printf(0, "no mem in EIP_strdup (%d bytes)\n", (int)(len + 1));
        return false;
    }
    // Exactly len bytes are copied, whatever they contain, and a terminator is always appended.
    std::memcpy(*target, text, len);
    (*target)[len] = '\0';
    return true;
}
