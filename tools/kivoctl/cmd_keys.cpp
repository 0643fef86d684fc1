// kivoctl keys: the service key pair, made when missing.
#include <cstdio>

#include "commands.hpp"
#include "common.hpp"
#include "keys.hpp"

namespace kivoctl {
namespace {

const char kKeysHelp[] =
    "usage: kivoctl keys [--keys DIR]\n"
    "\n"
    "Makes the service key pair (RSA-1024) in DIR when it is missing, and prints\n"
    "{\"public\":PATH,\"install_as\":...}: copy PATH to the controller's certs/ folder under that\n"
    "name, or serve it from the controller's cert_url.\n";

int RunKeys(const Options& o) {
  if (!o.m_Args.empty()) {
    fputs(kKeysHelp, stderr);
    return 2;
  }
  ServiceKeys keys(o.m_Keys);
  if (!keys.Prepare()) return 2;
  Emit(json_pack("{s:s, s:s}", "public", keys.KeyPath(kAuthServiceId, "public").c_str(), "install_as",
                 "certs/53455256-0000-0000-0000-ff2a05746b16.public"));
  return 0;
}

}  // namespace
}  // namespace kivoctl

KIVOCTL_COMMAND(keys, "keys", "make the service key pair in DIR when missing and print the public key file",
                kivoctl::kKeysHelp, kivoctl::RunKeys);
