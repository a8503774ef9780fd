# The VME IOC with the fast link: 20 receive buffers on 239.255.0.0, as the application's
# vexazupaInit starts it.
dbLoadDatabase("$(VEXA_DBD_DIR)/vexa.dbd")
vexa_registerRecordDeviceDriver(pdbbase)
zupaInit 239.255.0.0 20
iocInit
