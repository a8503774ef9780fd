// An in-process IOC of the corrector board on the simulated PCI bus.
#ifndef INC_pexoTestIoc_H
#define INC_pexoTestIoc_H

#include <string>

// Simulated boards, all with BAR 0 of 0x100 bytes and BAR 2 of 0x1000 bytes except the
// corrector board (BAR 0 of 0x1000 bytes):
//   two boards of IDs 0x1234:0x0001 at 02:00.0 and 01:00.0 (instances 1 and 0),
//   the corrector board at 04:00.0 - for "board"; none for "absent"; one whose BAR 0
//   cannot be mapped for "unmapped".
// Registers the two boards as x0.*, x1.* (BARs 0 and 2), loads pexoTest.db and runs iocInit.
void pexoIocStart(const std::string &simCase);
void pexoIocStop();
// What errlog received while the IOC started.
std::string pexoIocStartLog();

long getLong(const std::string &pv);
std::string getString(const std::string &pv);
long putLong(const std::string &pv, long value);
void processRecord(const std::string &name);

struct ShellOutput {
    std::string out;  // standard output
    std::string log;  // errlog
};
ShellOutput shell(const std::string &cmd);

#endif
