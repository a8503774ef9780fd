# fixture: one of each kind of line
epicsEnvSet GREETING hello
echo "$(GREETING) world"
echo ${GREETING}-braces
< $(TESTDIR)/include.cmd
echo first > $(OUTDIR)/redir.txt
echo second >> $(OUTDIR)/redir.txt
testArgs(0x10, 2.5, "a string")
var testIntVar 42
var testIntVar
help testArgs
nosuchCommand 1 2
testArgs 12abc 1.0 x
testArgs 1 notadouble x
echo "never closed
< $(TESTDIR)/missing.cmd

echo $(IOCSH_UNDEFINED_MACRO)
echo done
