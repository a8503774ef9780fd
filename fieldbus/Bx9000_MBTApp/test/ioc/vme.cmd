# The VME IOC on the stand-in (vexaBoot) with coupler c1 on the simulator at 127.0.0.2:
# KL1104, KL3064, KL2012 and the end terminal. IOC-shell commands, calls by name and settings.
dbLoadDatabase("$(VEXA_DBD_DIR)/vexa.dbd")
vexa_registerRecordDeviceDriver(pdbbase)

MBT_DRV_DEBUG = 0
Bx9000_DRV_DEBUG 1
Bx9000_Coupler_Add c1 127.0.0.2 0
Bx9000_Terminal_Add c1 1 KL1104 0
Bx9000_Terminal_Add c1 2 KL3064 0
Bx9000_Terminal_Add c1 3 KL2012 0
Bx9000_Terminal_Add c1 4 KL9010 0

dbLoadRecords("fieldbus.db")
iocInit

BK_CheckWatchdog("c1", 0)
