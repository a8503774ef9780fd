# vexaSoft with one simulated PLC at $(PLC_IP): the record tests' database served over
# Channel Access, plus read-backs of the output tags through a second connection to the same
# PLC ("plc2"), which sees what the PLC holds rather than what plc1's records put there.
dbLoadDatabase "$(VEXA_DBD_DIR)/vexaSoft.dbd"
vexaSoft_registerRecordDeviceDriver pdbbase

drvEtherIP_init
EIP_verbosity 2
drvEtherIP_default_rate 0.05
drvEtherIP_define_PLC plc1 $(PLC_IP) 0
drvEtherIP_define_PLC plc2 $(PLC_IP) 0

dbLoadRecords "$(EIP_TEST_DIR)/eipRecords.db" "P=EIP:,PLC=plc1"
dbLoadRecords "$(EIP_TEST_DIR)/eipReadbacks.db" "P=EIP:,PLC=plc2"

iocInit
