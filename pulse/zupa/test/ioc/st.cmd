# The fast link with 20 receive buffers, and one subscription (GID 20, SID 100).
zupaInit 239.255.0.0 20
zupaTestSubscribe 0x10140064 0
