# Demo of the vexa soft IOC: one magnet whose power supply is a simulated controller on the
# Ethernet power-supply link. ./run starts the simulator (pscSim) at $(PSC_IP) beside the IOC;
# any Channel Access client can then read and write DEMO:MAG1:* and DEMO:PS1:*.
epicsEnvSet IOC vexaDemo
epicsEnvSet EPICS_CA_MAX_ARRAY_BYTES 100000

dbLoadDatabase "$(VEXA_DBD_DIR=../../build/run/dbd)/vexaSoft.dbd"
vexaSoft_registerRecordDeviceDriver pdbbase

dbLoadRecords "$(VEXA_TOP=../..)/links/etherPSCApp/Db/etherPSC.db" "P=DEMO:PS1,IP=$(PSC_IP=127.0.0.2),RATE=10"
dbLoadRecords "magnet.db" "P=DEMO:,M=MAG1,PS=PS1"

iocInit

dbl
echo "Try: caput DEMO:PS1:OnOff 1; caput DEMO:MAG1:CurrSetpt 20; camonitor DEMO:PS1:Curr"
echo "Type 'help' for the commands, 'exit' to leave."
