// Local IPv4 address for the status report.
#pragma once

// Stores the last IPv4 address of the interface list in ip_address and prints
// "ip:%s\n". Returns -1 when the list cannot be read, 0 otherwise.
int ipaddr();

// Takes the address afresh by the same rule, silently, for the next report: a
// lease that came after start, or another network, is reported as it is now.
// Takes the report lock; an interface list that cannot be read changes nothing.
void ip_refresh();
