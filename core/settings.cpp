#include "core/settings.hpp"

#include <iterator>

namespace {

constexpr KivoSetting kSettings[] = {
    {"interface", "(eth0, then enp3s0)", "interface whose MAC address gives the device identity; only that one when given"},
    {"daemon", "(absent)", "run detached under a supervisor that replaces a silent worker"},
    {"stats", "0", "1 shows the scheduler statistics from the start"},
    {"filename", "./KivoController", "the program file the self-updater replaces and the supervisor starts"},
    {"cloud_host", "127.0.0.1", "central service host (address or name)"},
    {"cloud_port", "8080", "central service TCP port"},
    {"dns", "127.0.0.1:53", "resolver as address[:port]"},
    {"ntp", "127.0.0.1:123", "time server as host[:port]"},
    {"hardware_port", "/dev/ttyUSB4", "serial line of the I/O modules"},
    {"vuzuvove_port", "/dev/ttyUSB0", "serial line of the VuzuvOve devices"},
    {"ca_bundle", "/etc/ssl/certs/ca-certificates.crt", "CA certificates for TLS and HTTPS"},
    {"download_url", "https://127.0.0.1", "download server for program and firmware updates"},
    {"shelly_port", "8181", "TCP port of the smart-plug callback server"},
    {"cert_url", "https://127.0.0.1", "certificate server of the authentication service"},
    {"set_clock", "1", "0 keeps the controller from ever setting the system clock"},
    {"json_limit", "1048576", "largest JSON body (bytes) a service session parses; larger ones are refused unread"},
};

}  // namespace

const KivoSetting* KivoSettings_Table(unsigned* count) {
  if (count) *count = static_cast<unsigned>(std::size(kSettings));
  return kSettings;
}

// Each setting takes two lines, the effect indented under its name=default pair.
void KivoSettings_Print(FILE* out) {
  fputs("usage: KivoController [daemon] [name=value ...]\n"
        "Settings (one word each, name=value or name:value; the first word of a name wins):\n",
        out);
  for (const KivoSetting& s : kSettings) fprintf(out, "  %s=%s\n      %s\n", s.m_Name, s.m_Default, s.m_Effect);
}
