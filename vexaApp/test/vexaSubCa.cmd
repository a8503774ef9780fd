# Start-up of the subroutine records' Channel Access test IOC.
dbLoadRecords("$(VEXA_SUB_TEST_DIR)/vexaSubCa.db")
iocInit()
