# Demo of the vexa soft IOC: one magnet, DEMO:MAG1, under its control program vexaCtrl. Its
# power supply is a simulated controller on the Ethernet power-supply link: ./run starts the
# simulator (pscSim) at $(PSC_IP) beside the IOC. Any Channel Access client can then read and
# write DEMO:MAG1:* and DEMO:PS1:*.
epicsEnvSet IOC vexaDemo
epicsEnvSet EPICS_CA_MAX_ARRAY_BYTES 100000

dbLoadDatabase "$(VEXA_DBD_DIR=../../build/test/dbd)/vexaSoft.dbd"
vexaSoft_registerRecordDeviceDriver pdbbase

# The controller, the magnet as the program sees it (a straight line of 0.0125 T.m/A), its
# supply on the controller, and a few plain records for a first look. The controller reports
# the current about once a second (and not for some seconds after it is switched on): the
# trim's waits are long enough to see each step's result.
# A degauss approaches each point at DEGAUSRATE, a tenth and a hundredth of it, and the
# controller ramps to a setpoint at the rate in force when it sends it (about every 0.3 s), so
# the last approach runs at a hundredth: 1000 A/s keeps it at 10 A/s, and a settle of 3 s
# covers that ramp and the next readback, so every point is reached before the next one.
dbLoadRecords "$(VEXA_TOP=../..)/links/etherPSCApp/Db/etherPSC.db" "P=DEMO:PS1,IP=$(PSC_IP=127.0.0.2),RATE=10"
dbLoadRecords "$(VEXA_TOP=../..)/vexaApp/Db/vexaMagnet.db" "DEV=DEMO:MAG1,C1=0.0125,C2=0,RATELNK=DEMO:MAG1:PSC:RATE,TRIMRATE=100,RAMPSTARTDLY=0.3,TRIMDLYPCT=100,TRIMBTOL=0.0001,SETTLE=1.5,PSONDLY=1,PSOFFDLY=1,STDZIMIN=-5,STDZIMAX=5,DEGAUSIMAX=4,DEGAUSRATE=1000,DEGAUSSETL=3"
dbLoadRecords "$(VEXA_TOP=../..)/vexaApp/Db/vexaMagnetPSC.db" "DEV=DEMO:MAG1,PS=DEMO:PS1"
dbLoadRecords "magnet.db" "P=DEMO:,M=MAG1,PS=PS1"

iocInit

seq vexaCtrl, "DEV=DEMO:MAG1, name=MAG1"

echo "Try: camonitor DEMO:MAG1:SNLSTATMSG DEMO:MAG1:STATE DEMO:MAG1:PROGRESS DEMO:MAG1:IACT DEMO:MAG1:BACT"
echo "     caput DEMO:PS1:OnOff 1"
echo "     and wait for DEMO:MAG1:SNLSTATMSG to read 'Power Supply Turned On' (DEMO:MAG1:STATE 1):"
echo "     the controller reports the supply on a few seconds later, and a trim asked for before"
echo "     that ends in 'Trim aborted; supply Off'. Then:"
echo "     caput DEMO:MAG1:BDES 0.05; caput DEMO:MAG1:CTRL Trim"
echo "Type 'help' for the commands, 'exit' to leave."
