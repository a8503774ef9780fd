// Texts of the Channel Access status codes, as CA users know them.

#include "caerr.h"

extern "C" {

// Texts indexed by message number. Entry n is the text of the code whose bits 3 to 15 hold n, so
// the order must follow the ECA_* numbers in caerr.h. The 61 entries cover numbers 0 through 60,
// and a new code needs its text added at its own number's position.
const char *ca_message_text[] = {
    "Normal successful completion",
    "Maximum simultaneous IOC connections exceeded",
    "Unknown internet host",
    "Unknown internet service",
    "Unable to allocate a new socket",
    "Unable to connect to internet host or service",
    "Unable to allocate additional dynamic memory",
    "Unknown IO channel",
    "Record field specified inappropriate for channel specified",
    "The requested transfer is greater than available memory or EPICS_CA_MAX_ARRAY_BYTES",
    "User specified timeout on IO operation expired",
    "Sorry, that feature is planned but not supported at this time",
    "The supplied string is unusually large",
    "The request was ignored because the specified channel is disconnected",
    "The data type specifed is invalid",
    "Remote Channel not found",
    "Unable to locate all user specified channels",
    "Channel Access Internal Failure",
    "The requested local DB operation failed",
    "Channel read request failed",
    "Channel write request failed",
    "Channel subscription request failed",
    "Invalid element count requested",
    "Invalid string",
    "Virtual circuit disconnect",
    "Identical process variable names on multiple servers",
    "Request inappropriate within subscription (monitor) update callback",
    "Database value get for that channel failed during channel search",
    "Unable to initialize without the vxWorks VX_FP_TASK task option set",
    "Event queue overflow has prevented first pass event after event add",
    "Bad event subscription (monitor) identifier",
    "Remote channel has new network address",
    "New or resumed network connection",
    "Specified task isnt a member of a CA context",
    "Attempt to use defunct CA feature failed",
    "The supplied string is empty",
    "Unable to spawn the CA repeater thread- auto reconnect will fail",
    "No channel id match for search reply- search reply ignored",
    "Reseting dead connection- will try to reconnect",
    "Server (IOC) has fallen behind or is not responding- still waiting",
    "No internet interface with broadcast available",
    "Invalid event selection mask",
    "IO operations have completed",
    "IO operations are in progress",
    "Invalid synchronous group identifier",
    "Put callback timed out",
    "Read access denied",
    "Write access denied",
    "Requested feature is no longer supported",
    "Empty PV search address list",
    "No reasonable data conversion between client and server types",
    "Invalid channel identifier",
    "Invalid function pointer",
    "Thread is already attached to a client context",
    "Not supported by attached service",
    "User destroyed channel",
    "Invalid channel priority",
    "Preemptive callback not enabled - additional threads may not join context",
    "Client's protocol revision does not support transfers exceeding 16k bytes",
    "Virtual circuit connection sequence aborted",
    "Virtual circuit unresponsive",
};

// Derived from the array itself, so it grows with each added text. With the 61 texts above it is
// 61, which makes numbers 0 through 60 valid indexes.
const unsigned ca_message_text_dim = sizeof ca_message_text / sizeof ca_message_text[0];

// Example: ECA_TIMEOUT is (10 << 3) | 0 = 80. Masking with 0xFFF8 keeps 80, and shifting right by
// 3 gives 10, which selects "User specified timeout on IO operation expired".
const char *ca_message(long ca_status)
{
    // Converting to unsigned before masking keeps only bits 3 to 15 whatever the sign or high bits
    // of the long. The result is therefore at most 8191.
    const unsigned long msgNo = CA_EXTRACT_MSG_NO(static_cast<unsigned long>(ca_status));
    // Numbers past the end of the table fall through, for example codes that arrive from a peer
    // that knows more messages than this library.
    if (msgNo < ca_message_text_dim)
        return ca_message_text[msgNo];
    // A fixed literal, so the function never returns null and callers can print the result
    // directly.
    return "new CA message number known only by server - see caerr.h";
}

} // extern "C"
