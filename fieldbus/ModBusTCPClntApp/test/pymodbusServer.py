#!/usr/bin/python3
# A Modbus/TCP server from python3-pymodbus for the client's tests:
#   pymodbusServer.py ADDRESS PORT
# 200 coils, discrete inputs, holding and input registers from address 0; input register n
# and discrete input n start with recognisable values. Runs until killed.
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartTcpServer

logging.basicConfig(level=logging.ERROR)
address, port = sys.argv[1], int(sys.argv[2])
store = ModbusSlaveContext(
    di=ModbusSequentialDataBlock(0, [n % 3 == 0 for n in range(200)]),
    co=ModbusSequentialDataBlock(0, [False] * 200),
    hr=ModbusSequentialDataBlock(0, [0] * 200),
    ir=ModbusSequentialDataBlock(0, [0x1000 + n for n in range(200)]),
    zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
StartTcpServer(context=context, address=(address, port), allow_reuse_address=True)
