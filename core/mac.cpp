/*
 * Asks the kernel for the address through a short-lived datagram socket, which only gives the
 * ioctl a descriptor to work on and sends nothing.
 */
#include "core/mac.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

int get_mac_address(const char* interfaceName, uint8_t out6[6]) {
  if (!interfaceName || !out6) return -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq req{};
  strncpy(req.ifr_name, interfaceName, IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  close(fd);
  if (rc != 0) return -1;
  memcpy(out6, req.ifr_hwaddr.sa_data, 6);
  return 0;
}
