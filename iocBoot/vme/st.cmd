# The VME IOC `vexa` on the host stand-in of its target. ./run vme starts the boot program,
# which builds the simulated crate (crate.txt), loads the object vexa.so and runs this script
# as the target's shell does: IOC-shell commands, calls of the object's functions by name,
# and settings by name (name = value).
epicsEnvSet("IOC", "vexaVme")

dbLoadDatabase("$(VEXA_DBD_DIR=../../build/test/dbd)/vexa.dbd")
vexa_registerRecordDeviceDriver(pdbbase)

# Settings of the modules (plain global ints).
vexaSubFlag = 4
restore_debug = 0

# Configuration by name comes here, in the order vexa.dbd's modules need it: drivers and
# boards, then units and multiplexers (createQeb before the createMux that names it).
ipacAddXy9660("0x0000")
ip231Create("dac0",0,0,"transparent")
ip8413Create("adc0",0,1,0,0)
RUMB_config(0, 0x200000)

dbLoadRecords("vme.db", "P=VME:")
dbLoadRecords("boards.db", "P=VME:")

iocInit
