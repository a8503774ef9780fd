# Demo start-up script of the vexa soft IOC.
# The core is built up to the IOC shell so far: no database is loaded yet.
epicsEnvSet IOC vexaDemo
epicsEnvSet EPICS_CA_MAX_ARRAY_BYTES 100000
echo "Starting $(IOC)"
pwd
echo "Type 'help' for the commands, 'exit' to leave."
