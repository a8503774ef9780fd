# One supply on its simulated controller.
dbLoadRecords("$(PSC_DB)", "P=PS1,IP=$(PSC_IP),IMAX=1000,IMIN=-1000")
iocInit()
