# The VME IOC `vexa` on the host stand-in of its target, with a simulated crate (crate.txt):
# the event receiver and its 360 Hz generator, an IndustryPack carrier with an IP231 DAC and
# an IP-ADC-8413, a rumb board, and beside the crate a bus coupler (the coupler simulator
# that ./run vme starts at $(BK_IP)). One corrector magnet, XCOR:LIN4:221, runs under the
# magnet control program; its per-pulse setpoint unit QEB1 drives the DAC's channel 1 through
# the multiplexer XCOR:LIN4:221:BCTRL, whose fast-link value a simulated feedback peer beside
# the crate publishes for every pulse (it takes effect with XCOR:LIN4:221:BCTRL:FBCK on).
# ./run vme starts the boot program, which builds the crate, loads the object vexa.so and
# runs this script as the target's shell does: IOC-shell commands, calls of the object's
# functions by name, and settings by name (name = value).
#
# The order matters: the registrar before anything that looks up what it registers; drivers,
# boards and the fast link configured before the records that name them; every unit and
# multiplexer created before iocInit, where the records and the driver find them by name; the
# state programs last.
epicsEnvSet("IOC", "vexaVme")

# 1. The definition and the registrar.
dbLoadDatabase("$(VEXA_DBD_DIR=../../build/test/dbd)/vexa.dbd")
vexa_registerRecordDeviceDriver(pdbbase)

# Settings of the modules (plain global ints).
vexaSubFlag = 4
restore_debug = 0

# 2. Configuration. The event receiver, card 0 (slot 5's board at A24 0x300000, vector
# 0x60, level 4).
ErConfigure 0,0x300000,0x60,4,0
# The IndustryPack carrier and its modules, the rumb board.
ipacAddXy9660("0x0000")
ip231Create("dac0",0,0,"transparent")
ip8413Create("adc0",0,1,0,0)
RUMB_config(0, 0x200000)
# The bus coupler and its terminals (KL9010 ends the bus).
Bx9000_Coupler_Add c1 $(BK_IP=127.0.0.3) 0
Bx9000_Terminal_Add c1 1 KL1104 0
Bx9000_Terminal_Add c1 2 KL3064 0
Bx9000_Terminal_Add c1 3 KL2012 0
Bx9000_Terminal_Add c1 4 KL9010 0
# The fast link (239.255.0.0, 20 receive buffers): its receiver must exist before iocInit,
# where the corrector's pull function subscribes. On this host its multicast stays on
# loopback (the UDP layer's default here).
vexazupaInit
# The corrector's unit (matching two pulses ahead) and its multiplexer, after the registrar
# (createMux looks its user functions up at once).
createQeb("QEB1", 2, "LIN4 correctors")
createMux("QEB1", "XCOR:LIN4:221:BCTRL", "vexaQebUsrPush", "vexaQebUsrPull", "XCOR:LIN4:221")

# 3. The records.
dbLoadRecords("boards.db", "P=VME:")
dbLoadRecords("timing.db", "P=VME:EVR:")
dbLoadRecords("fieldbus.db", "P=VME:BK:")
# The IOC statistics, over the target's kernel records.
dbLoadRecords("$(VEXA_TOP=../..)/support/devIocStats/Db/iocAdminSoft.db", "IOC=VME")
dbLoadRecords("$(VEXA_TOP=../..)/vexaApp/Db/vexaMagnet.db", "DEV=XCOR:LIN4:221,IMAX=5,C1=0.0125,C2=0,TRIMRATE=5,STDZIMIN=-5,STDZIMAX=5,DEGAUSIMAX=4")
dbLoadRecords("$(VEXA_TOP=../..)/vexaApp/Db/vexaMagnetSim.db", "DEV=XCOR:LIN4:221")
dbLoadRecords("$(VEXA_TOP=../..)/pulse/qebApp/qebMux.db", "MUX=XCOR:LIN4:221:BCTRL")
dbLoadRecords("corrector.db", "DEV=XCOR:LIN4:221,MUX=XCOR:LIN4:221:BCTRL,QEB=QEB1,IMAX=5,I2V=2,IVB1=80,BSET=0.025,DAC=dac0,DACCHAN=1")

# 4.
iocInit

# 5. The state programs: the magnet's control, the multiplexer's feedback administration and
# the publishing of its static setpoints on the fast link.
seq vexaCtrl, "DEV=XCOR:LIN4:221, name=XCOR221"
seq sncQeb, "MUX_NAME=XCOR:LIN4:221:BCTRL, ADMIN_NAME=XCOR:LIN4:221:BCTRL:ADMIN"
seq sncQebZupaPush, "MUX_NAME=XCOR:LIN4:221:BCTRL"
