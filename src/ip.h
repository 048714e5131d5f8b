// Local IPv4 address for the status report.
#pragma once

// Stores the last IPv4 address of the interface list in ip_address and prints
// "ip:%s\n". Returns -1 when the list cannot be read, 0 otherwise.
int ipaddr();
