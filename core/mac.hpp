#pragma once
#include <cstdint>

// The hardware address of a network interface (the device identity comes from it).
// 0 and the six bytes in out6, or -1. The name is cut to 15 characters, as the kernel
// keeps it.
int get_mac_address(const char* interfaceName, uint8_t out6[6]);
