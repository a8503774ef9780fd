# Start-up of the Channel Access test IOC.
dbLoadRecords("$(CAS_TEST_DIR)/caTestIoc.db")
iocInit()
